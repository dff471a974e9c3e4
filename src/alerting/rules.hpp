// The alert rules of a device's profile, evaluated against the metrics of one poll: single
// rules (one alert per rule) and row rules (one alert per row of a table metric, the alerts of
// vanished rows cleared). Each evaluation goes through the condition state and its transition
// is awaited before the next one starts, so the evaluations of one job stay in order.
//
// The scope values (`facts`, `metrics`) are built once per job and shared by every expression;
// `metrics` holds only the metrics the rules name when they merely read them by name, and a
// row rule converts its rows one at a time into one reused value. An expression that fails or
// gives no boolean counts as false, and is logged through the shared `RuleFailureLog` (once
// per rule per window, so a broken rule is seen without flooding the log); a failing row key
// skips its row, a failing facts expression leaves the alert without facts (both logged).
// Safe to run for several devices, or twice for one device, at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alerting/job.hpp"
#include "core/log_gate.hpp"
#include "core/metric_value.hpp"
#include "dsl/engines.hpp"
#include "profiles/profile_set.hpp"

namespace corvantis::alerting {

// Metric name to value, holding only the metrics whose last poll gave a value and no error.
using MetricValues = std::map<std::string, MetricValue>;

inline constexpr std::string_view kRuleFailedMessage = "alert rule expression failed to evaluate";

// The WARN of a rule whose `expression` or `deactivation_expression` fails (a compile or
// evaluation error, or a result that is not a boolean), with the fields `profile`, `alert` (the
// rule's name), `error` and, when earlier failures of the rule went unlogged, `suppressed`
// (their number): at most one line per rule per window. One log is shared by every job of the
// `alert_eval` pool; it has its own lock. `now` is the clock (tests give their own).
class RuleFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RuleFailureLog(Clock::duration window = std::chrono::minutes(10),
                          std::function<Clock::time_point()> now = Clock::now);

  void failed(std::string_view profile, std::string_view rule, std::string_view error);

 private:
  SharedLogGate<std::string> gate_;
};

// The rule's delays and flap settings; absent values are 0 (act at once, no flap detection).
AlertTiming timing_of(const profiles::AlertRule& rule);

// What the orphan check needs of the profile's rules, in profile order.
std::vector<RuleShape> rule_shapes(const std::vector<profiles::AlertRule>& rules);

// Evaluates the enabled rules, in profile order, for the device of `job` at `job.now`.
// A failing expression is told to `failures` under the device's profile name.
awaitable<void> evaluate_profile_rules(const TransitionContext& context, AlertStateStore& state,
                                       const DeviceEvaluation& job, const dsl::ScriptEngine& engine,
                                       const std::vector<profiles::AlertRule>& rules, const MetricValues& values,
                                       RuleFailureLog& failures);

// The job's rule step over one profile and the metric values read with the device; owns what
// it needs, so it may outlive the caller's copies.
RuleEvaluator profile_rule_evaluator(dsl::EngineHandle engine, profiles::ProfileHandle profile,
                                     std::shared_ptr<const MetricValues> values,
                                     std::shared_ptr<RuleFailureLog> failures);

}  // namespace corvantis::alerting
