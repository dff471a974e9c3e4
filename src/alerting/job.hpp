// The `alert_eval` job: evaluates every alert of one device. It reads the device (with its
// metrics and the shapes of its profile's rules) once, skips everything while a maintenance
// window covers the device, then runs the built-in, stale and orphan evaluations and the
// profile's rules, each through the shared condition state and the transition.
//
// One context is shared by all workers of the pool; its handles are shared objects safe for
// concurrent use, and two jobs of one device may run at once.
#pragma once

#include <functional>

#include "alerting/evaluation.hpp"
#include "config_store/maintenance_windows.hpp"
#include "queue/store.hpp"

namespace corvantis::alerting {

// Evaluates the enabled rules of the device's profile against the metrics read with it.
using RuleEvaluator =
    std::function<awaitable<void>(const TransitionContext&, AlertStateStore&, const DeviceEvaluation&)>;

// What the job reads of its device, once per job; `evaluation.now` is taken right after the
// metrics were read.
struct DeviceReading {
  DeviceEvaluation evaluation;
  RuleEvaluator evaluate_rules;  // none: no rules to evaluate
};

// Reads the device, its current metrics and its profile: none when the device does not exist;
// a read failure is thrown and fails the job.
using DeviceReader = std::function<awaitable<std::optional<DeviceReading>>(Uuid device_id)>;

struct AlertEvalContext {
  TransitionContext transition;
  std::shared_ptr<AlertStateStore> state;
  config_store::MaintenanceWindowStoreHandle maintenance_windows;
  DeviceReader read_device;
};

// The handler of `alert_eval`: a payload that does not read, or a failing device read, fails
// the job; once the device is read nothing fails it.
awaitable<void> run_alert_eval_job(AlertEvalContext& context, queue::Job job);

}  // namespace corvantis::alerting
