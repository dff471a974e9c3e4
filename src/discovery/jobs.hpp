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
#include "core/log_gate.hpp"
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
// cannot be read); one that fails on its last attempt ends the chain and frees the mark. A
// recurring run whose chain was forgotten with the address's device ends before it hands the
// address on to `dedup`.
boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& context, queue::Job job);
// The same for a caller outside the queue (one attempt, no chain bookkeeping on failure).
boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& context, json::Value payload);

// ---- registration and profile selection ------------------------------------------------------

inline constexpr std::string_view kMatchFailedMessage =
    "profile match expression failed to evaluate \xE2\x80\x94 profile skipped for this device";

// The WARN of a profile whose match expression fails for a device (the profile then does not
// match it), with the fields `profile`, `ip` (the device first seen failing), `error` and, when
// earlier failures of the profile went unlogged, `suppressed` (their number): at most one line
// per profile per window, so a profile that fails on every device is seen without flooding the
// log. One log is shared by every job of the `dedup` pool; it has its own lock. `now` is the
// clock (tests give their own).
class MatchFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MatchFailureLog(Clock::duration window = std::chrono::minutes(10),
                           std::function<Clock::time_point()> now = Clock::now)
      : gate_(window, std::move(now)) {}

  void failed(std::string_view profile, std::string_view ip, std::string_view error);

 private:
  SharedLogGate<std::string> gate_;
};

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
  // The device's reachability chain is started here unless it runs.
  chains::DeviceChainsHandle chains;
  std::shared_ptr<MatchFailureLog> match_failures = std::make_shared<MatchFailureLog>();
};

// Registers the payload's address (unless its device was deleted after the job was queued and
// nothing started the address since), stores what the identity poll found, starts the
// reachability chain and queues the profile the active set chooses (a profile whose match
// expression fails for the device is skipped and logged through `match_failures`).
boost::asio::awaitable<void> run_dedup_job(DedupContext& context, queue::Job job);

// ---- profile apply ---------------------------------------------------------------------------

struct ProfileApplyContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  // The device's metric and service-check chains (DeviceChains::start_polling, which forgets the
  // schedule memories of a changed profile), and its `poll_scheduled_devices` mark.
  chains::DeviceChainsHandle chains;
};

boost::asio::awaitable<void> run_profile_apply_job(ProfileApplyContext& context, queue::Job job);

}  // namespace corvantis::discovery
