#include "alerting/rules.hpp"

#include <algorithm>

#include "dsl/evaluators.hpp"
#include "logging/log.hpp"

namespace corvantis::alerting {

namespace {

using Compiled = std::expected<rhai::Ast, rhai::EvalError>;

// The scope values of one job, shared by every expression of every rule.
struct Scope {
  const dsl::ScriptEngine& engine;
  rhai::Value facts;    // ip, and ping_ok / snmp_ok when known
  rhai::Value ip_only;  // what a row key expression sees
  rhai::Value metrics;

  // An error or a non-boolean result is false.
  bool holds(const Compiled& compiled, const rhai::Value* row) const {
    return dsl::alert_condition_holds(engine, compiled, facts, metrics, row);
  }
};

// A rule's condition and clear, compiled once per job: a row rule evaluates them for every row.
struct RuleConditions {
  Compiled condition;
  std::optional<Compiled> clear;  // the deactivation expression, when the rule has one
};

RuleConditions conditions_of(const dsl::ScriptEngine& engine, const profiles::AlertRule& rule) {
  RuleConditions out{engine.compile(rule.expression), std::nullopt};
  if (rule.deactivation_expression) out.clear = engine.compile(*rule.deactivation_expression);
  return out;
}

Observation observation_of(const DeviceEvaluation& job, const profiles::AlertRule& rule,
                           std::optional<std::string> row_key) {
  Observation o;
  o.device_id = job.device.id;
  o.device_ip = job.device.ip;
  o.name = rule.name;
  o.row_key = std::move(row_key);
  o.level = rule_level(rule.level);
  return o;
}

// The condition and its clear: the deactivation expression when the rule has one, else the
// negation of the condition (so a failing expression clears).
void observe(const Scope& scope, const RuleConditions& rule, const rhai::Value* row, Observation& o) {
  o.condition = scope.holds(rule.condition, row);
  o.clear_condition = rule.clear ? scope.holds(*rule.clear, row) : !o.condition;
}

// An observation's outcome and key, when its transition has something to do. Evaluated
// synchronously: most observations of a steady state change nothing and need no await.
struct PendingTransition {
  EvaluationOutcome outcome;
  AlertKey key;
};

std::optional<PendingTransition> evaluate_now(const TransitionContext& c, AlertStateStore& state,
                                              const DeviceEvaluation& job, Observation o, const AlertTiming& timing) {
  AlertKey key{o.device_id, o.name, o.row_key};
  auto outcome = state.evaluate(key, std::move(o), timing, job.now);
  if (transition_writes_nothing(c, outcome, key, job.now)) return std::nullopt;
  return PendingTransition{std::move(outcome), std::move(key)};
}

awaitable<void> apply(const TransitionContext& c, const DeviceEvaluation& job, PendingTransition pending) {
  co_await apply_alert_transition(c, std::move(pending.outcome), std::move(pending.key), job.device.profile, job.now);
}

// Synchronous: a single rule awaits only when its transition has something to do.
std::optional<PendingTransition> evaluate_single_rule(const TransitionContext& c, AlertStateStore& state,
                                                      const DeviceEvaluation& job, const Scope& scope,
                                                      const profiles::AlertRule& rule, const MetricValues& values) {
  Observation o = observation_of(job, rule, std::nullopt);
  // A rule over a metric that has no value this time (never polled, or its poll failed) says
  // nothing about the device: its alert clears as "row missing" instead of being judged on a
  // unit value.
  if (dsl::references_missing_metric(rule.expression, values) ||
      (rule.deactivation_expression && dsl::references_missing_metric(*rule.deactivation_expression, values))) {
    o.condition = false;
    o.clear_condition = true;
    o.auto_clear_reason = AutoClearReason::RowMissing;
  } else {
    observe(scope, conditions_of(scope.engine, rule), nullptr, o);
  }
  if (rule.facts_expression) {
    auto facts = dsl::eval_facts_expression(scope.engine, *rule.facts_expression, scope.facts, scope.metrics, nullptr);
    if (facts) {
      o.facts = std::move(*facts);
    } else {
      CORVANTIS_LOG_WARN(kHandlersTarget, "facts_expression failed to evaluate", logging::field("ip", job.device.ip),
                         logging::field("alert", rule.name), logging::field("error", facts.error()));
    }
  }
  o.message = dsl::render_alert_message(rule.message, job.device.ip, values, static_cast<const MetricTableRow*>(nullptr));
  return evaluate_now(c, state, job, std::move(o), timing_of(rule));
}

awaitable<void> evaluate_row_rule(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job,
                                  const Scope& scope, const profiles::AlertRule& rule, const MetricValues& values) {
  const AlertTiming timing = timing_of(rule);
  const MetricValue::Table* table = nullptr;
  if (const auto it = values.find(*rule.row_metric); it != values.end())
    table = std::get_if<MetricValue::Table>(&it->second.value);

  std::vector<std::string> seen;  // row keys of this poll, sorted before the vanished rows are looked up
  if (table != nullptr) {
    const RuleConditions conditions = conditions_of(scope.engine, rule);
    std::optional<std::string_view> key_expression;
    if (rule.row_key_expression) key_expression = *rule.row_key_expression;
    // The rows as the expressions see them were converted with the metrics map already.
    const rhai::Array* converted = nullptr;
    const auto& script_metrics = scope.metrics.as_map();
    if (const auto it = script_metrics.find(*rule.row_metric);
        it != script_metrics.end() && it->second.is(rhai::Kind::Array) && it->second.as_array().size() == table->size())
      converted = &it->second.as_array();
    for (std::size_t i = 0; i < table->size(); ++i) {
      const MetricTableRow& row = (*table)[i];
      const rhai::Value& row_value = converted ? (*converted)[i] : dsl::row_map(row);
      auto row_key = dsl::eval_row_key_expression(scope.engine, key_expression, scope.ip_only, scope.metrics,
                                                  row_value, row.index);
      if (!row_key) {
        // The row's alert, if any, clears through the missing rows below.
        CORVANTIS_LOG_WARN(kHandlersTarget, "row_key_expression failed to evaluate — skipping this row this tick",
                           logging::field("ip", job.device.ip), logging::field("alert", rule.name),
                           logging::field("error", row_key.error()));
        continue;
      }
      seen.push_back(*row_key);
      Observation o = observation_of(job, rule, *row_key);
      observe(scope, conditions, &row_value, o);
      if (rule.facts_expression) {
        auto facts =
            dsl::eval_facts_expression(scope.engine, *rule.facts_expression, scope.facts, scope.metrics, &row_value);
        if (facts) {
          o.facts = std::move(*facts);
        } else {
          CORVANTIS_LOG_WARN(kHandlersTarget, "facts_expression failed to evaluate",
                             logging::field("ip", job.device.ip), logging::field("alert", rule.name),
                             logging::field("row_key", *row_key), logging::field("error", facts.error()));
        }
      }
      o.message = dsl::render_alert_message(rule.message, job.device.ip, values, &row);
      if (auto pending = evaluate_now(c, state, job, std::move(o), timing)) co_await apply(c, job, std::move(*pending));
    }
  }

  // Rows that are gone clear their alerts, still after the rule's clear delay.
  std::sort(seen.begin(), seen.end());
  for (auto& active : state.vanished_rows(job.device.id, rule.name, seen)) {
    Observation o = observation_of(job, rule, active.row_key);
    o.level = active.level;
    o.message = std::move(active.message);
    o.facts = std::move(active.facts);
    o.condition = false;
    o.clear_condition = true;
    o.auto_clear_reason = AutoClearReason::RowMissing;
    if (auto pending = evaluate_now(c, state, job, std::move(o), timing)) co_await apply(c, job, std::move(*pending));
  }
}

// The caller awaits at once, so its references outlive the frame; the handles are owned here so
// the step does not depend on the closure that started it.
awaitable<void> evaluate_owned(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job,
                               dsl::EngineHandle engine, profiles::ProfileHandle profile,
                               std::shared_ptr<const MetricValues> values) {
  co_await evaluate_profile_rules(c, state, job, *engine, profile->alerts, *values);
}

}  // namespace

AlertTiming timing_of(const profiles::AlertRule& rule) {
  AlertTiming t;
  t.activate_after = seconds_duration(rule.activate_after_seconds.value_or(0));
  t.clear_after = seconds_duration(rule.clear_after_seconds.value_or(0));
  t.flap_window = seconds_duration(rule.flap_window_seconds.value_or(0));
  t.flap_threshold = rule.flap_threshold.value_or(0);
  return t;
}

std::vector<RuleShape> rule_shapes(const std::vector<profiles::AlertRule>& rules) {
  std::vector<RuleShape> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    RuleShape shape;
    shape.name = r.name;
    shape.enabled = r.enabled;
    shape.row_rule = r.row_metric.has_value();
    out.push_back(std::move(shape));
  }
  return out;
}

awaitable<void> evaluate_profile_rules(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job,
                                       const dsl::ScriptEngine& engine, const std::vector<profiles::AlertRule>& rules,
                                       const MetricValues& values) {
  const auto& d = job.device;
  const Scope scope{engine, dsl::facts_map(d.ip, d.ping_ok, d.snmp_ok), dsl::facts_map(d.ip, std::nullopt, std::nullopt),
                    dsl::metrics_map(values)};
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    if (rule.row_metric) {
      co_await evaluate_row_rule(c, state, job, scope, rule, values);
    } else {
      if (auto pending = evaluate_single_rule(c, state, job, scope, rule, values))
        co_await apply(c, job, std::move(*pending));
    }
  }
}

RuleEvaluator profile_rule_evaluator(dsl::EngineHandle engine, profiles::ProfileHandle profile,
                                     std::shared_ptr<const MetricValues> values) {
  return [engine = std::move(engine), profile = std::move(profile), values = std::move(values)](
             const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job) -> awaitable<void> {
    return evaluate_owned(c, state, job, engine, profile, values);
  };
}

}  // namespace corvantis::alerting
