// The background side of start-up: the periodic loops and listeners in their fixed start
// order (the task table), the job handler of each kind, and the worker pools.
#pragma once

#include <array>
#include <stop_token>
#include <string_view>

#include "agent/runtime.hpp"
#include "agent/stores.hpp"
#include "alerting/transition.hpp"
#include "bootstrap/config.hpp"
#include "core/required_fn.hpp"
#include "polling/metric_poll.hpp"
#include "discovery/jobs.hpp"
#include "lifecycle/device_lifecycle.hpp"
#include "queue/glue.hpp"
#include "queue/pools.hpp"

namespace corvantis::agent {

// What a task or a job handler may be given.
struct BackgroundContext {
  const bootstrap::Config& config;
  const Stores& stores;
  const SharedRuntime& runtime;
  const SharedClients& clients;
  queue::TaskGroup& tasks;
  // Never requested in the running process (its tasks live as long as it); tests stop with it.
  std::stop_token stop;
  // Registers and removes devices (the `dedup` job, the dead-device clean-up, the HTTP layer).
  // Set by start-up right after the rest, before any task or handler is made.
  lifecycle::DeviceLifecycleHandle lifecycle;
};

// One row of the task table: the loop's name and what starts it. The start is required: a row
// written without one does not compile.
struct TaskRow {
  std::string_view name;
  RequiredFn<void (*)(const BackgroundContext&)> start;
};
inline constexpr std::size_t kTaskCount = 15;
const std::array<TaskRow, kTaskCount>& task_table();

// Starts every task of the table, in table order.
void start_tasks(const BackgroundContext& context);

// The metric poll's handles, shared by the `metric_poll` workers and the operator's "poll now".
std::shared_ptr<polling::MetricPollContext> metric_poll_context(const BackgroundContext& context);
// Hands an alert change to the notification channels (the alert transition's and the
// group-alert sweep's fan-out).
alerting::NotificationFanOut notification_fan_out(const Stores& stores);

// The handler of every kind that has one, each bound with the state it works on.
queue::JobHandlers make_job_handlers(const BackgroundContext& context);

// The identity poll's state, for callers that run it outside the queue (the operator's
// rediscover calls discovery::run_snmp_poll_job with it).
std::shared_ptr<discovery::SnmpPollContext> snmp_poll_context(const BackgroundContext& context);

// The process's device lifecycle: the stores, the alert condition state and the chains.
lifecycle::DeviceLifecycleHandle device_lifecycle(const BackgroundContext& context);

}  // namespace corvantis::agent
