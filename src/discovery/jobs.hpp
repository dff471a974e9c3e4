// The jobs on a device's road from a candidate address to polling: `discovery` (ping, then
// start the address's identity chain), `snmp_poll` (the identity poll and its recurring
// chain), `dedup` (registration and profile selection) and `profile_apply` (record the profile
// and start the device's metric and service-check chains).
//
// One context per kind is built at start-up and shared by every worker of the kind's pool;
// everything in a context is a shared handle safe for concurrent use. Handlers fail a job by
// throwing corvantis::Error; the queue then retries it.
//
// Every recurring chain (identity, reachability, metric poll, service checks) is a kind of the
// process's chains::DeviceChains, which keeps one live copy per address or device, retries and
// logs a failed start or re-arm, and keeps the in-memory marks (`identity_scheduled_ips`,
// `reachability_scheduled_devices`, `poll_scheduled_devices`) that say which chains run; a
// mark is removed only when its chain has really stopped, so a later discovery or
// identification starts it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chains/device_chains.hpp"
#include "config_store/discovery_config.hpp"
#include "config_store/settings_store.hpp"
#include "core/async_lock.hpp"
#include "core/concurrent_set.hpp"
#include "core/secret.hpp"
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

// Where the start of a known device's polling chains is tried again when the device store
// could not be read: the waits between tries (the first, doubled each time up to the cap) and
// how many tries there are before it is given up.
struct StartRetry {
  // Starts a task that nobody awaits (the process's task group).
  std::function<void(boost::asio::awaitable<void>)> spawn;
  std::shared_ptr<journal::LoopClock> clock;
  std::stop_token stop;
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_cap{60000};
  std::uint32_t tries = 10;
};

// The waits before try number 1, 2, ... (try 0 runs at once).
std::chrono::milliseconds retry_delay(const StartRetry& retry, std::uint32_t attempt) noexcept;

// ---- discovery -------------------------------------------------------------------------------

struct DiscoveryContext {
  std::shared_ptr<queue::QueueStore> queue;
  // The address's identity chain is one of these (marked in `identity_scheduled_ips`).
  chains::DeviceChainsHandle chains;
  config_store::DiscoveryConfigStoreHandle configs;
  std::shared_ptr<ping::Pinger> pinger;
  config_store::SettingsStoreHandle settings;
};

boost::asio::awaitable<void> run_discovery_job(DiscoveryContext& context, queue::Job job);

// ---- identity poll ---------------------------------------------------------------------------

struct SnmpPollContext {
  std::shared_ptr<queue::QueueStore> queue;
  std::shared_ptr<snmp::SnmpClient> snmp;
  devices::DeviceStoreHandle devices;
  config_store::DiscoveryConfigStoreHandle configs;
  config_store::SettingsStoreHandle settings;
  // Seals SNMPv3 passphrases in the `dedup` payload; none without a configured key.
  secret::CipherHandle cipher;
  chains::DeviceChainsHandle chains;
};

// One identity poll of the payload's address, as the queue runs it. The run is manual when the
// payload's `manual` member is the literal true (the operator's rediscover, which calls this
// directly): it always gathers the enrichment, and like every run with `recurring` false it
// never re-arms. A recurring run claims the address's chain once it has identified it (a
// duplicate does not re-arm) and re-arms it with `identity_secs` (the default when the settings
// cannot be read); one that fails on its last attempt ends the chain and frees the mark.
boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& context, queue::Job job);
// The same for a caller outside the queue (one attempt, no chain bookkeeping on failure).
boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& context, json::Value payload);

// ---- registration and profile selection ------------------------------------------------------

// Starts the recurring reachability chain of a device that has none in this process.
using ReachabilityStarter = std::function<boost::asio::awaitable<void>(Uuid device_id)>;

// The start through the process's chains: the device is marked and its first
// `reachability_poll` enqueued unless its chain runs; a failed enqueue is retried by the chains.
ReachabilityStarter reachability_starter(chains::DeviceChainsHandle chains);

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

// Forgets what a chain remembers of a device's schedule (when metrics and checks last ran).
using ScheduleForgetter = std::function<void(Uuid device_id)>;

struct ProfileApplyContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  // The device's metric and service-check chains, and its `poll_scheduled_devices` mark.
  chains::DeviceChainsHandle chains;
  // The metric maps (last polled, calendar fired) and the service-check maps (last run,
  // calendar fired); either may be empty while its chain keeps no memory.
  ScheduleForgetter forget_metric_schedule;
  ScheduleForgetter forget_service_check_schedule;
};

boost::asio::awaitable<void> run_profile_apply_job(ProfileApplyContext& context, queue::Job job);

// The device's metric and service-check chains with `generation`: started when `applied` (a
// new generation replaces the running chains; the device's schedule memory is forgotten first)
// or when none runs in this process (the device is not marked). Never fails: the chains retry
// their own enqueues.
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
  devices::DeviceStoreHandle devices;
  chains::DeviceChainsHandle chains;
  // The chains and schedule memory shared with the profile apply job.
  std::shared_ptr<ProfileApplyContext> polling;
  // A failed read of the stored generation is retried here.
  StartRetry retry;
};

// Starts what the discovery road would have started for the device, each chain only where it
// does not run in this process yet, so a device that discovery reaches as well keeps one chain
// of each kind: the identity chain of its address, its reachability chain, and with a profile
// its metric and service-check chains. Failed starts are retried in the background (a failed
// read of the stored generation logged here, failed enqueues by the chains).
boost::asio::awaitable<void> start_known_device_chains(std::shared_ptr<KnownDeviceContext> context, KnownDevice device);

// Start-up: the chains of every stored device, one device after another (enabled or not: a
// disabled device's chains idle, and enabling it starts none). Answers how many devices were
// walked; a listing that fails is logged and starts nothing.
boost::asio::awaitable<std::size_t> restart_known_device_chains(std::shared_ptr<KnownDeviceContext> context);

}  // namespace corvantis::discovery
