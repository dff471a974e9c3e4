// The `metric_poll` job: one run of a device's metric chain. It checks that the chain is
// still the device's current one, loads the device and its profile, prunes stored metrics the
// profile no longer produces (once per generation), selects the due metrics, polls them (SNMP
// scalars in one batched GET, tables by walking, SSH-command metrics one command each), adds
// derived rate and delta values, records every outcome, asks for alert evaluation and, when a
// topology rule watches a polled metric, for a topology recompute, and re-arms the chain.
//
// A run whose payload holds "manual": true (the operator's "poll now") polls every enabled
// SNMP metric whatever its schedule, never an SSH command, and never re-arms.
//
// The context holds shared handles only; one context is built at start-up and shared by every
// `metric_poll` worker and the operator actions, which may run the job at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config_store/discovery_config.hpp"
#include "config_store/settings_store.hpp"
#include "chains/device_chains.hpp"
#include "chains/schedule_memory.hpp"
#include "config_store/topology_rules.hpp"
#include "core/types.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "profiles/document.hpp"
#include "profiles/profile_set.hpp"
#include "queue/store.hpp"
#include "snmp/client.hpp"
#include "ssh/executor.hpp"

namespace corvantis::polling {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The metric chains' memories (what was last polled, which generation was pruned); the
// process's ones live in its chains::DeviceChains, which forgets a deleted device in them.
using chains::MetricScheduleMemory;
using chains::MetricStamp;
using chains::MonotonicTime;
using chains::PrunedGenerations;
using chains::Uuid;

// The log target of the metric poll and its chains.
inline constexpr std::string_view kHandlersTarget = chains::kHandlersTarget;

// The chain's delay: the smallest interval over every metric of the profile (disabled ones
// and the device's overrides included): a periodic schedule's `interval_secs`, else the
// default metric interval. An empty map gives the default.
std::chrono::nanoseconds min_metric_interval(const std::map<std::string, profiles::MetricSpec>& metrics,
                                             std::uint64_t default_interval_secs);

// The clocks one run reads (once each, at the same moment). Tests replace them.
struct PollClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> utc = [] { return std::chrono::system_clock::now(); };
  // The local calendar reading of a UTC time in the process's time zone.
  std::function<LocalTime(std::chrono::system_clock::time_point)> local = [](auto t) { return to_local_time(t); };
};

// The timeout of one SSH-command metric.
inline constexpr std::chrono::seconds kSshMetricTimeout{15};

// The metric names the enabled topology rules watch (their `watched_metrics`, else the metrics
// their expressions read), worked out once per answer of the rule store instead of once per
// poll. Safe to use from any number of workers at once.
class WatchedMetrics {
 public:
  std::shared_ptr<const std::set<std::string>> of(std::shared_ptr<const std::vector<config_store::TopologyRule>> rules);

 private:
  std::mutex mutex_;
  std::shared_ptr<const std::vector<config_store::TopologyRule>> rules_;
  std::shared_ptr<const std::set<std::string>> watched_;
};

struct MetricPollContext {
  std::shared_ptr<queue::QueueStore> queue;
  std::shared_ptr<snmp::SnmpClient> snmp;
  std::shared_ptr<ssh::SshCommandExecutor> ssh;
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  profiles::ProfileSetHandle profiles;
  config_store::SettingsStoreHandle settings;
  config_store::DiscoveryConfigStoreHandle discovery_configs;
  // None: no rule can watch a metric, so no recompute is ever asked for.
  config_store::TopologyRuleStoreHandle topology_rules;
  std::shared_ptr<WatchedMetrics> watched = std::make_shared<WatchedMetrics>();
  std::shared_ptr<MetricScheduleMemory> schedule;
  std::shared_ptr<PrunedGenerations> pruned;
  // The device's metric chain is one of these (its kind: metric).
  chains::DeviceChainsHandle chains;
  PollClocks clocks;
};

// The job entry point (queue::JobHandlers binds it for `metric_poll`). Failures that end the
// run before the device and its profile are loaded are thrown as corvantis::Error (the queue
// retries the job); a failure of one metric, of a store write or of an enqueue afterwards is
// logged and the run goes on.
awaitable<void> run_metric_poll_job(MetricPollContext& context, queue::Job job);

}  // namespace corvantis::polling
