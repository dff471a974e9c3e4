/*
 * Turns the state of one device into observations and passes each through the condition state to
 * the transition. A job first observes reachability, then raises stale-metric alerts, then walks
 * the active alerts twice: once to clear metrics that are fresh again, once to clear alerts whose
 * rule no longer fits. Observations carry separate activate and clear flags, and with both false
 * an alert keeps its state. The job's single time value is used throughout.
 */
#include "alerting/evaluation.hpp"

#include <algorithm>

namespace corvantis::alerting {

namespace {

// Both keys are present in the result: an alert without a row key gets an explicit null for
// metric, so expressions and stored facts see the same shape.
json::Value builtin_facts(std::string_view name, const std::optional<std::string>& row_key) {
  json::Object facts;
  facts.emplace("metric", row_key ? json::Value(*row_key) : json::Value(nullptr));
  facts.emplace("system_alert", json::Value(std::string(name)));
  return json::Value(std::move(facts));
}

// Clears an active alert whose rule is gone, with its own level and facts.
awaitable<void> clear_system_alert(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job,
                                   const Alert& alert) {
  Observation o;
  o.device_id = job.device.id;
  o.device_ip = job.device.ip;
  o.name = alert.name;
  o.row_key = alert.row_key;
  o.level = alert.level;
  o.message = rule_removed_message(alert.name);
  // Facts and level come from the alert itself, since there is no longer a rule to derive them
  // from.
  o.facts = alert.facts;
  o.condition = false;
  o.clear_condition = true;
  auto outcome = state.evaluate_immediate(std::move(o), Duration::zero(), job.now);
  co_await apply_alert_transition(c, std::move(outcome), key_of(alert), job.device.profile, job.now);
}

}  // namespace

// The orphan pass relies on this test: built-in alerts normally have no rule in the profile, and
// without it they would be cleared there right after being raised.
bool is_builtin_alert(std::string_view name) noexcept {
  return name == kDeviceDown || name == kSnmpDown || name == kStaleMetric;
}

std::string stale_message(std::string_view metric) {
  return "Метрика '" + std::string(metric) + "' не обновляется вовремя";
}

std::string fresh_again_message(std::string_view metric) {
  return "Метрика '" + std::string(metric) + "' снова обновляется";
}

std::string rule_removed_message(std::string_view rule) {
  return "Правило '" + std::string(rule) + "' удалено из активного профиля";
}

AlertLevel rule_level(std::string_view word) noexcept {
  if (word == "warning") return AlertLevel::Warning;
  if (word == "critical") return AlertLevel::Critical;
  return AlertLevel::Info;
}

awaitable<void> evaluate_system_alert(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job,
                                      std::string_view name, std::optional<std::string> row_key, std::string message,
                                      AlertLevel level, bool condition, bool clear_condition) {
  Observation o;
  o.device_id = job.device.id;
  o.device_ip = job.device.ip;
  o.name = std::string(name);
  // Copied rather than moved, because the facts and the key below still need the row key. It is
  // moved last, into the key.
  o.row_key = row_key;
  o.level = level;
  o.message = std::move(message);
  o.facts = builtin_facts(name, row_key);
  o.condition = condition;
  o.clear_condition = clear_condition;
  AlertKey key{job.device.id, std::string(name), std::move(row_key)};
  auto outcome = state.evaluate_immediate(std::move(o), Duration::zero(), job.now);
  co_await apply_alert_transition(c, std::move(outcome), std::move(key), job.device.profile, job.now);
}

awaitable<void> evaluate_device_alerts(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job) {
  const auto& d = job.device;
  // A reachability value not yet measured observes nothing: the alert neither activates nor
  // clears.
  co_await evaluate_system_alert(c, state, job, kDeviceDown, std::nullopt, std::string(kDeviceDownMessage),
                                 AlertLevel::Critical, d.ping_ok == false, d.ping_ok == true);
  // An empty optional equals neither true nor false, so an unmeasured value sets both flags to
  // false. A value of false gives (true, false), and true gives (false, true).
  co_await evaluate_system_alert(c, state, job, kSnmpDown, std::nullopt, std::string(kSnmpDownMessage),
                                 AlertLevel::Critical, d.snmp_ok == false, d.snmp_ok == true);

  if (job.has_profile) {
    for (const auto& metric : job.stale_metrics) {
      co_await evaluate_system_alert(c, state, job, kStaleMetric, metric, stale_message(metric), AlertLevel::Warning,
                                     true, false);
    }
  }

  for (const auto& alert : state.active_for_device(d.id)) {
    // The row key of a stale-metric alert is the metric name, so an alert without one cannot be
    // matched against the list.
    if (alert.name != kStaleMetric || !alert.row_key) continue;
    // With mem listed as stale and alerts active for cpu and mem, mem is skipped here and cpu goes
    // on to be cleared.
    if (job.has_profile && std::ranges::find(job.stale_metrics, *alert.row_key) != job.stale_metrics.end()) continue;
    co_await evaluate_system_alert(c, state, job, kStaleMetric, alert.row_key, fresh_again_message(*alert.row_key),
                                   alert.level, false, true);
  }

  for (const auto& alert : state.active_for_device(d.id)) {
    const auto rule = std::ranges::find(job.rules, alert.name, &RuleShape::name);
    if (rule != job.rules.end()) {
      // This comes before the shape test, so a disabled rule keeps its alerts even when their row
      // key does not match its shape.
      if (!rule->enabled) continue;
      // A row rule fits alerts with a row key and a single rule fits those without. On a mismatch
      // control falls through to the clear below, as it does when the rule is missing.
      if (rule->row_rule == alert.row_key.has_value()) continue;
    } else if (is_builtin_alert(alert.name)) {
      continue;
    }
    co_await clear_system_alert(c, state, job, alert);
  }
}

}  // namespace corvantis::alerting
