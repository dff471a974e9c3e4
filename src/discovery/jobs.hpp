// The jobs on a device's road from a candidate address to polling: `discovery` (ping, then
// start the address's identity chain), `snmp_poll` (the identity poll and its recurring
// chain), `dedup` (registration and profile selection) and `profile_apply` (record the profile
// and start the device's metric and service-check chains).
//
// One context per kind is built at start-up and shared by every worker of the kind's pool;
// everything in a context is a shared handle safe for concurrent use. Handlers fail a job by
// throwing corvantis::Error; the queue then retries it.
//
// Every recurring chain keeps one live copy per address or device: the in-memory marks
// (`identity_scheduled_ips`, `reachability_scheduled_devices`, `poll_scheduled_devices`) say
// which chains run, a failed start or re-arm is retried and logged, and a mark is removed only
// when its chain has really stopped, so a later discovery or identification starts it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config_store/discovery_config.hpp"
#include "config_store/settings_store.hpp"
#include "core/async_lock.hpp"
#include "core/concurrent_set.hpp"
#include "core/secret.hpp"
#include "core/timer_queue.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "journal/retention.hpp"
#include "ping/pinger.hpp"
#include "profiles/profile_set.hpp"
#include "queue/store.hpp"
#include "snmp/client.hpp"

namespace corvantis::lifecycle {
class DeviceLifecycle;
}

namespace corvantis::discovery {

using Uuid = devices::Uuid;

inline constexpr std::string_view kHandlersTarget = "corvantis_agent::handlers";
inline constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";

// Detached work of the chains: where re-arm and retry tasks run, how they sleep, and when the
// process asks them to end.
struct ChainRuntime {
  // Starts a task that nobody awaits (the process's task group).
  std::function<void(boost::asio::awaitable<void>)> spawn;
  std::shared_ptr<journal::LoopClock> clock;
  std::stop_token stop;
  // When set, a re-armed identity chain sleeps towards its next poll as an entry here (the
  // running process: thousands of chains on one timer); without it, through `clock`.
  TimerQueueHandle sleepers;
  // The waits between tries of a chain enqueue that failed: the first, doubled each time up to
  // the cap; after `tries` failed tries in a row the chain is given up.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_cap{60000};
  std::uint32_t tries = 10;
};

// The waits before try number 1, 2, ... (try 0 runs at once).
std::chrono::milliseconds retry_delay(const ChainRuntime& chains, std::uint32_t attempt) noexcept;

// ---- discovery -------------------------------------------------------------------------------

// The addresses whose identity chain has an enqueue on its way (a re-arm sleeping or offering
// its job, or a first job waiting for a live job of the address to finish). A run of the chain
// re-arms only when it takes this slot, so two copies of a chain (one left in the queue by an
// earlier process life, one started anew) merge into one instead of running side by side.
using IdentitySlots = AddressSet;

struct DiscoveryContext {
  std::shared_ptr<queue::QueueStore> queue;
  std::shared_ptr<AddressSet> identity_scheduled_ips;
  config_store::DiscoveryConfigStoreHandle configs;
  std::shared_ptr<ping::Pinger> pinger;
  config_store::SettingsStoreHandle settings;
  std::shared_ptr<IdentitySlots> identity_slots;
  ChainRuntime chains;
};

boost::asio::awaitable<void> run_discovery_job(DiscoveryContext& context, queue::Job job);

// ---- identity poll ---------------------------------------------------------------------------

struct SnmpPollContext {
  std::shared_ptr<queue::QueueStore> queue;
  std::shared_ptr<snmp::SnmpClient> snmp;
  devices::DeviceStoreHandle devices;
  config_store::DiscoveryConfigStoreHandle configs;
  config_store::SettingsStoreHandle settings;
  std::shared_ptr<AddressSet> identity_scheduled_ips;
  std::shared_ptr<IdentitySlots> identity_slots;
  // Seals SNMPv3 passphrases in the `dedup` payload; none without a configured key.
  secret::CipherHandle cipher;
  ChainRuntime chains;
};

// One identity poll of the payload's address, as the queue runs it. The run is manual when the
// payload's `manual` member is the literal true (the operator's rediscover, which calls this
// directly): it always gathers the enrichment, and like every run with `recurring` false it
// never re-arms. A recurring run that fails on its last attempt ends the chain and frees the
// address's mark.
boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& context, queue::Job job);
// The same for a caller outside the queue (one attempt, no chain bookkeeping on failure).
boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& context, json::Value payload);

// {"ip", "recurring": true}: the payload of every job of an identity chain.
json::Value identity_chain_payload(const std::string& ip);

// The identity chain's next job, offered by a task that holds the address's slot: sleeps
// `first_wait`, then enqueues the recurring `snmp_poll` of the address. An enqueue absorbed by
// a live job of the address (a one-shot re-check, or the run that re-armed still being
// finished) is offered again until it lands, so the chain neither ends nor doubles; a failing
// enqueue is retried and logged, and when the chain is given up the address's mark is removed.
// The slot is given back when the task ends.
boost::asio::awaitable<void> offer_identity_poll(std::string ip, std::chrono::milliseconds first_wait,
                                                 std::shared_ptr<queue::QueueStore> queue,
                                                 std::shared_ptr<AddressSet> identity_scheduled_ips,
                                                 std::shared_ptr<IdentitySlots> identity_slots, ChainRuntime chains);
// The wait of an identity chain's re-arm: `identity_secs` (read now; the default when the
// settings cannot be read) plus jitter.
boost::asio::awaitable<std::chrono::milliseconds> identity_rearm_wait(config_store::SettingsStore& settings);
// The same as offer_identity_poll after `wait`, for a runtime with sleepers: the chain sleeps as
// an entry of `chains.sleepers` (holding the slot) and then offers its poll at once.
void sleep_then_offer_identity_poll(std::string ip, std::chrono::milliseconds wait,
                                    std::shared_ptr<queue::QueueStore> queue,
                                    std::shared_ptr<AddressSet> identity_scheduled_ips,
                                    std::shared_ptr<IdentitySlots> identity_slots, ChainRuntime chains);
// The re-arm: `identity_secs` (read now) plus jitter, then offer_identity_poll.
boost::asio::awaitable<void> schedule_next_identity_poll(std::string ip, config_store::SettingsStoreHandle settings,
                                                         std::shared_ptr<queue::QueueStore> queue,
                                                         std::shared_ptr<AddressSet> identity_scheduled_ips,
                                                         std::shared_ptr<IdentitySlots> identity_slots,
                                                         ChainRuntime chains);

// ---- registration and profile selection ------------------------------------------------------

// Starts the recurring reachability chain of a device that has none in this process.
using ReachabilityStarter = std::function<boost::asio::awaitable<void>(Uuid device_id)>;

// The plain start: mark the device, and when the mark is new enqueue its first
// `reachability_poll`; a failed enqueue removes the mark again and is thrown.
ReachabilityStarter enqueue_reachability_start(std::shared_ptr<queue::QueueStore> queue,
                                               std::shared_ptr<DeviceIdSet> reachability_scheduled_devices);

struct DedupContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  profiles::ProfileSetHandle profile_set;
  // Registers the address (one creator of a device at a time, the HTTP device creation and
  // service discovery included).
  std::shared_ptr<lifecycle::DeviceLifecycle> lifecycle;
  // Opens the passphrases sealed in the payload.
  secret::CipherHandle cipher;
  ReachabilityStarter start_reachability;
};

boost::asio::awaitable<void> run_dedup_job(DedupContext& context, queue::Job job);

// ---- profile apply ---------------------------------------------------------------------------

// Starts one chain of the device with the given generation; a failure is thrown.
using ChainStarter = std::function<boost::asio::awaitable<void>(Uuid device_id, std::int64_t generation)>;
// Forgets what a chain remembers of a device's schedule (when metrics and checks last ran).
using ScheduleForgetter = std::function<void(Uuid device_id)>;

// The plain starts: one `metric_poll` or `service_check_poll` job {device_id, generation}.
ChainStarter enqueue_metric_chain_start(std::shared_ptr<queue::QueueStore> queue);
ChainStarter enqueue_service_check_chain_start(std::shared_ptr<queue::QueueStore> queue);

struct ProfileApplyContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  std::shared_ptr<DeviceIdSet> poll_scheduled_devices;
  ChainStarter start_metric_chain;
  ChainStarter start_service_check_chain;
  // The metric maps (last polled, calendar fired) and the service-check maps (last run,
  // calendar fired); either may be empty while its chain keeps no memory.
  ScheduleForgetter forget_metric_schedule;
  ScheduleForgetter forget_service_check_schedule;
  ChainRuntime chains;
};

boost::asio::awaitable<void> run_profile_apply_job(ProfileApplyContext& context, queue::Job job);

// The device's metric and service-check chains with `generation`: started when `applied` (a
// new generation replaces the running chains; the device's schedule memory is forgotten first)
// or when none runs in this process. A failed metric-chain start removes the device's mark and
// is thrown; a failed service-check start is retried in the background.
boost::asio::awaitable<void> start_polling_chains(ProfileApplyContext& context, Uuid device_id,
                                                  std::int64_t generation, bool applied);

// ---- chains of devices registered outside the discovery road ---------------------------------

// A device known to the store whose chains this process has not started through discovery: one
// added by hand, or any device at start-up (the in-memory chains of the previous life are gone,
// and devices out of reach of an enabled discovery configuration are never discovered again).
struct KnownDevice {
  Uuid id{};
  std::string ip;
  // Whether the device carries a profile, i.e. its metric and service-check chains have work.
  bool has_profile = false;
  // A profile just stored for it, and the outcome (a changed one replaces the running chains
  // with the new generation). None: the stored generation, started only where no chain runs.
  std::optional<devices::ApplyProfileOutcome> applied;
};

struct KnownDeviceContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  std::shared_ptr<AddressSet> identity_scheduled_ips;
  std::shared_ptr<IdentitySlots> identity_slots;
  ReachabilityStarter start_reachability;
  // The polling marks and chain starters shared with the profile apply job.
  std::shared_ptr<ProfileApplyContext> polling;
  ChainRuntime chains;
};

// Starts what the discovery road would have started for the device, each chain only where it
// does not run in this process yet, so a device that discovery reaches as well keeps one chain
// of each kind: the identity chain of its address, its reachability chain, and with a profile
// its metric and service-check chains. Failed starts (reading the stored generation included)
// are logged and retried in the background.
boost::asio::awaitable<void> start_known_device_chains(std::shared_ptr<KnownDeviceContext> context, KnownDevice device);

// Start-up: the chains of every stored device, one device after another (enabled or not: a
// disabled device's chains idle, and enabling it starts none). Answers how many devices were
// walked; a listing that fails is logged and starts nothing.
boost::asio::awaitable<std::size_t> restart_known_device_chains(std::shared_ptr<KnownDeviceContext> context);

}  // namespace corvantis::discovery
