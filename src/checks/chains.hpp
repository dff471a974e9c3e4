// The two recurring per-device chains of this module: `reachability_poll` (ping, SNMP uptime,
// the device's reachability record) and `service_check_poll` (the profile's service checks,
// stored as the "service_checks" table metric). Each run of a chain enqueues the next one
// after a jittered interval; the job entry points are bound in the agent's handler table.
//
// Exactly one chain of each kind runs per device. The reachability chain is marked in the
// shared `reachability_scheduled_devices` set, the service-check chain with its poll
// generation; each chain's live job is known (ChainRegistry), so a duplicate job, one of a
// retired generation or one left in the queue by an earlier process ends instead of doubling
// the chain. A mark is cleared whenever its chain stops (device gone, generation retired,
// profile without checks, the last attempt of a job failed, or the next run could not be
// enqueued even after retries), so the next start call starts a fresh chain instead of
// believing a dead one still runs.
//
// Every object here is shared through std::shared_ptr and safe to use from any number of
// coroutines and threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "checks/service_checker.hpp"
#include "config_store/discovery_config.hpp"
#include "config_store/settings_store.hpp"
#include "core/concurrent_set.hpp"
#include "core/timer_queue.hpp"
#include "core/types.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "ping/pinger.hpp"
#include "profiles/profile_set.hpp"
#include "queue/store.hpp"
#include "snmp/client.hpp"

namespace corvantis::checks {

using Uuid = boost::uuids::uuid;

// Which chain of a device is the live one. A chain is known by the queue id of the job it
// has in the queue (or running), or, while it sleeps before its next run, by that job's id
// negated; 0 while a start or re-arm is handing its job to the queue. A run whose job is not the
// device's live one is a stray (a duplicate chain, or one that a newer generation retired): it
// does nothing and ends. A job found without any entry (one that outlived a restart) becomes
// the live chain, so jobs left in the queue by an earlier process never double a chain.
class ChainRegistry {
 public:
  struct Entry {
    std::int64_t generation = 0;
    std::int64_t token = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Starts a chain of `generation` unless one of that generation is live; true when it did
  // (the entry is then "being handed to the queue").
  bool begin_start(Uuid device_id, std::int64_t generation);
  // The same whatever is live (the caller has its own gate).
  void force_start(Uuid device_id, std::int64_t generation);
  // The job of a start or re-arm is in the queue under `job_id`.
  void handed_over(Uuid device_id, std::int64_t generation, std::int64_t job_id);
  // Whether the job may run as the device's chain of `generation`; adopts it when the device
  // has no entry.
  bool admit(Uuid device_id, std::int64_t generation, std::int64_t job_id);
  // After a run: the chain goes to sleep until its next run. False when another chain has
  // become the live one meanwhile (this one then ends).
  bool sleep(Uuid device_id, std::int64_t generation, std::int64_t job_id);
  // At the end of the sleep: false when the chain is no longer the live one.
  bool wake(Uuid device_id, std::int64_t generation, std::int64_t job_id);
  // The chain ends: its entry goes, unless another chain is live by now. `token` is the job id,
  // the negated id of a sleeper, or 0 for a chain that was being handed over.
  bool release(Uuid device_id, std::int64_t generation, std::int64_t token);
  void forget(Uuid device_id);
  std::optional<Entry> find(Uuid device_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, Entry, boost::hash<Uuid>> entries_;
};

// The reachability chains of the process: the shared `reachability_scheduled_devices` set (a
// device in it has a chain; the device deletion clears it) and the live chain of each device.
struct ReachabilityChains {
  explicit ReachabilityChains(std::shared_ptr<DeviceIdSet> scheduled_devices = std::make_shared<DeviceIdSet>())
      : scheduled(std::move(scheduled_devices)) {}
  std::shared_ptr<DeviceIdSet> scheduled;
  ChainRegistry live;
};
using ReachabilityChainsHandle = std::shared_ptr<ReachabilityChains>;

// The service-check chains' per-device memory: the live chain of each device, and when the
// checks last ran (a monotonic instant and the local calendar day), which decides whether they
// are due. Lives as long as the process; never persisted.
class ServiceCheckState {
 public:
  struct LastRun {
    std::chrono::steady_clock::time_point at;
    std::chrono::year_month_day day;
  };

  ChainRegistry live;

  std::optional<LastRun> last_run(Uuid device_id) const;
  void record_run(Uuid device_id, LastRun run);
  // Forgets when the device's checks last ran, so they are due at the next run of its chain.
  // The profile-apply job calls this when it stores a changed profile.
  void forget_schedule(Uuid device_id);
  // Forgets everything of the device (it was deleted).
  void forget_device(Uuid device_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, LastRun, boost::hash<Uuid>> runs_;
};

using ServiceCheckStateHandle = std::shared_ptr<ServiceCheckState>;

// ---- starting chains (called by the identity and profile-apply jobs) ----------------------

// Starts the device's reachability chain unless one runs in this process: marks the device in
// `chains.scheduled` and enqueues its first `reachability_poll` at once. True when this call
// started it; false when the device was already marked. An enqueue failure clears the mark
// again and is thrown (corvantis::Error), so the caller's retry can start the chain.
awaitable<bool> start_reachability_chain(queue::QueueStore& queue, ReachabilityChains& chains, Uuid device_id);

// Starts the device's service-check chain of `generation` (the generation apply_profile
// reported) unless a chain of that generation runs in this process. A chain of an older
// generation is retired by this: it ends at its next run. Call it whenever a profile apply
// found the device (changed or unchanged); it starts at most one chain per generation. True
// when this call started one. An enqueue failure clears the mark and is thrown.
awaitable<bool> start_service_check_chain(queue::QueueStore& queue, ServiceCheckState& state, Uuid device_id,
                                          std::int64_t generation);

// ---- the job entry points -------------------------------------------------------------------

// How a chain enqueues its next run once the interval has passed: up to `attempts` tries,
// `backoff` apart (doubling), each failure logged; the sleep and the retries end early when
// `stop` is requested (the chain then stops, as at a process end).
struct RearmPolicy {
  int attempts = 5;
  std::chrono::milliseconds backoff{1000};
};

struct ReachabilityContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  std::shared_ptr<snmp::SnmpClient> snmp;
  std::shared_ptr<ping::Pinger> pinger;
  config_store::DiscoveryConfigStoreHandle discovery_configs;
  config_store::SettingsStoreHandle settings;
  ReachabilityChainsHandle chains;
  RearmPolicy rearm;
  std::stop_token stop;
  // Where the chains sleep between runs (required; its stop should be `stop`).
  TimerQueueHandle sleepers;
};

// One run of a device's reachability chain (the `reachability_poll` job). Throws for the job's
// failure (unreadable payload, device lookup failed); everything else is a success.
awaitable<void> run_reachability_poll_job(ReachabilityContext& context, queue::Job job);

// The clocks a service-check run reads, once each: the monotonic instant for periodic
// schedules and the host's local reading for calendar ones. Tests replace them.
struct ServiceCheckClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<LocalTime()> local = [] { return to_local_time(std::chrono::system_clock::now()); };
};

struct ServiceCheckContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  profiles::ProfileSetHandle profile_set;
  ServiceCheckerHandle checker;
  config_store::SettingsStoreHandle settings;
  ServiceCheckStateHandle state;
  RearmPolicy rearm;
  std::stop_token stop;
  // Where the chains sleep between runs (required; its stop should be `stop`).
  TimerQueueHandle sleepers;
  ServiceCheckClocks clocks;
};

// One run of a device's service-check chain (the `service_check_poll` job). Throws for the
// job's failure (unreadable payload, a failed lookup, the metric write or the alert_eval
// enqueue failed).
awaitable<void> run_service_check_poll_job(ServiceCheckContext& context, queue::Job job);

}  // namespace corvantis::checks
