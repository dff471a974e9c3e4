// The two recurring per-device chains of this module: `reachability_poll` (ping, SNMP uptime,
// the device's reachability record) and `service_check_poll` (the profile's service checks,
// stored as the "service_checks" table metric). Each run of a chain enqueues the next one
// after a jittered interval; the job entry points are bound in the agent's handler table.
//
// Exactly one chain of each kind runs per device: both are kinds of the process's
// chains::DeviceChains (the service-check chain with its poll generation), which knows each
// chain's live job, so a duplicate job, one of a retired generation or one left in the queue by
// an earlier process ends instead of doubling the chain, and which enqueues (and retries) each
// chain's next run. A chain ends whenever it cannot go on (device gone, generation retired,
// profile without checks, the last attempt of a job failed), so the next start call starts a
// fresh chain instead of believing a dead one still runs.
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
#include <unordered_map>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "chains/device_chains.hpp"
#include "chains/schedule_memory.hpp"
#include "checks/service_checker.hpp"
#include "config_store/discovery_config.hpp"
#include "config_store/settings_store.hpp"
#include "core/concurrent_set.hpp"
#include "core/types.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "ping/pinger.hpp"
#include "profiles/profile_set.hpp"
#include "queue/store.hpp"
#include "snmp/client.hpp"

namespace corvantis::checks {

using Uuid = boost::uuids::uuid;

// The service-check chains' memory of when a device's checks last ran; the process's one lives
// in its chains::DeviceChains.
using chains::ServiceCheckState;
using chains::ServiceCheckStateHandle;

// ---- the job entry points -------------------------------------------------------------------

struct ReachabilityContext {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  std::shared_ptr<snmp::SnmpClient> snmp;
  std::shared_ptr<ping::Pinger> pinger;
  config_store::DiscoveryConfigStoreHandle discovery_configs;
  config_store::SettingsStoreHandle settings;
  // The device's reachability chain is one of these (marked in its
  // `reachability_scheduled_devices`).
  chains::DeviceChainsHandle chains;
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
  chains::DeviceChainsHandle chains;
  ServiceCheckClocks clocks;
};

// One run of a device's service-check chain (the `service_check_poll` job). Throws for the
// job's failure (unreadable payload, a failed lookup, the metric write or the alert_eval
// enqueue failed).
awaitable<void> run_service_check_poll_job(ServiceCheckContext& context, queue::Job job);

}  // namespace corvantis::checks
