#include "alerting/rules.hpp"

#include <algorithm>

#include "dsl/evaluators.hpp"
#include "logging/log.hpp"

namespace corvantis::alerting {

namespace {

using Compiled = std::expected<rhai::Ast, rhai::EvalError>;

constexpr bool is_name_start(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool is_name_char(char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Whether the text at `at` (just after a metric name) continues with something that only
// reads the value: the end, white space and then a closing bracket, a separator or a binary
// operator that is no assignment. A call, a further step (`.`, `[`, `?.`), an assignment, a
// comment or anything unexpected is not a plain read.
bool plain_read_follows(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  if (at >= text.size()) return true;
  const auto next = [&](std::size_t k) { return at + k < text.size() ? text[at + k] : '\0'; };
  switch (text[at]) {
    case ')': case ']': case '}': case ',': case ';': case '{': return true;
    case '=': case '!': return next(1) == '=';
    case '+': case '-': case '%': case '^': return next(1) != '=';
    case '*': return next(1) == '*' ? next(2) != '=' : next(1) != '=';
    case '/': return next(1) != '=' && next(1) != '/' && next(1) != '*';
    case '&': case '|': return next(1) != '=';
    case '<': case '>': return next(1) == text[at] ? next(2) != '=' : true;
    default: return false;
  }
}

// Collects the metrics the text reads as `metrics.<name>`; false when the text uses `metrics`
// in any other way (as a whole value, with a method call, through a further step or an
// assignment, or where the scan is unsure, as in comments and string literals).
bool plain_metric_reads(std::string_view text, std::vector<std::string_view>& names) {
  static constexpr std::string_view kName = "metrics";
  for (std::size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at + 1)) {
    std::size_t begin = at + kName.size();
    if (begin + 1 >= text.size() || text[begin] != '.' || !is_name_start(text[begin + 1])) return false;
    ++begin;
    std::size_t end = begin + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (!plain_read_follows(text, end)) return false;
    names.push_back(text.substr(begin, end - begin));
  }
  return true;
}

// The `metrics` map the job's expressions see. Rules nearly always read single metrics by name
// (`metrics.cpu > 90`), and then only the metrics they name are converted: a table that only a
// row rule walks is not converted a second time into the map. Any other use of `metrics` gets
// every metric. Scripts cannot tell the two apart: reading a name the map lacks gives unit
// either way, and nothing that counts or charges the map's size can reach it.
rhai::Value script_metrics(const std::vector<profiles::AlertRule>& rules, const MetricValues& values) {
  std::vector<std::string_view> names;
  bool plain = true;
  const auto scan = [&](const std::optional<std::string>& text) {
    if (plain && text) plain = plain_metric_reads(*text, names);
  };
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    if (plain) plain = plain_metric_reads(rule.expression, names);
    scan(rule.deactivation_expression);
    scan(rule.facts_expression);
    scan(rule.row_key_expression);
    if (!plain) return dsl::metrics_map(values);
  }
  std::sort(names.begin(), names.end());
  rhai::Map m;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0 && names[i] == names[i - 1]) continue;
    if (const auto it = values.find(std::string(names[i])); it != values.end())
      dsl::put_last(m, names[i], dsl::metric_value_to_script_value(it->second));
  }
  return rhai::Value(std::move(m));
}

// Sets `target` to the script value of a metric, reusing its storage for scalars and texts.
void assign_metric(rhai::Value& target, const MetricValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value); text && target.is(rhai::Kind::String)) {
    target.string_mut().assign(*text);
    return;
  }
  target = dsl::metric_value_to_script_value(value);
}

// Makes `target` the script value of `row` (as dsl::row_map builds it). When `target` already
// holds a row with the same columns, its map's nodes are reused and only the values change, so
// a table of like rows is converted without allocating per row; the map is copied first if
// anything still shares it, so values handed out earlier keep what they saw.
void assign_row(rhai::Value& target, const MetricTableRow& row) {
  if (target.is(rhai::Kind::Map)) {
    auto& m = target.map_mut();
    auto field = row.fields.begin();
    bool index_seen = false, same = true;
    for (auto& [key, value] : m) {
      if (key == "index") {
        // The row index wins over a column of that name, as in dsl::row_map.
        if (field != row.fields.end() && field->first == "index") ++field;
        if (value.is(rhai::Kind::String)) value.string_mut().assign(row.index);
        else value = rhai::Value(row.index);
        index_seen = true;
        continue;
      }
      if (field == row.fields.end() || field->first != key) {
        same = false;
        break;
      }
      assign_metric(value, field->second);
      ++field;
    }
    if (same && index_seen && field == row.fields.end()) return;
  }
  target = dsl::row_map(row);
}

// The scope values of one job, shared by every expression of every rule.
struct Scope {
  const dsl::ScriptEngine& engine;
  rhai::Value facts;    // ip, and ping_ok / snmp_ok when known
  rhai::Value ip_only;  // what a row key expression sees
  rhai::Value metrics;
  std::string_view profile;
  RuleFailureLog& failures;

  // An error or a non-boolean result is false, and told to the failure log.
  bool holds(const Compiled& compiled, const rhai::Value* row, std::string_view rule) const {
    auto r = dsl::eval_alert_condition(engine, compiled, facts, metrics, row);
    if (r) return *r;
    failures.failed(profile, rule, r.error());
    return false;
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
  o.condition = scope.holds(rule.condition, row, o.name);
  o.clear_condition = rule.clear ? scope.holds(*rule.clear, row, o.name) : !o.condition;
}

// An observation's outcome and key, when its transition has something to do. Evaluated
// synchronously: most observations of a steady state change nothing and need no await.
struct PendingTransition {
  EvaluationOutcome outcome;
  AlertKey key;
};

// `message` makes the observation's message when the outcome can carry it; most observations
// of a steady state (a condition that does not hold on a key without an alert) never need it.
template <class Message>
std::optional<PendingTransition> evaluate_now(const TransitionContext& c, AlertStateStore& state,
                                              const DeviceEvaluation& job, Observation o, const AlertTiming& timing,
                                              const Message& message) {
  AlertKey key{o.device_id, o.name, o.row_key};
  // A still-active record written unchanged a moment ago is the steady state: it is tested in
  // place rather than copied out only to be dropped.
  auto outcome = state.evaluate_unless_unchanged(
      key, std::move(o), timing, job.now, message,
      [&](const Alert& active) { return c.write_cache->wrote_recently(key, active, job.now); });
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
  return evaluate_now(c, state, job, std::move(o), timing_of(rule), [&] {
    return dsl::render_alert_message(rule.message, job.device.ip, values, static_cast<const MetricTableRow*>(nullptr));
  });
}

awaitable<void> evaluate_row_rule(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job,
                                  const Scope& scope, const profiles::AlertRule& rule, const MetricValues& values) {
  const AlertTiming timing = timing_of(rule);
  const MetricValue::Table* table = nullptr;
  if (const auto it = values.find(*rule.row_metric); it != values.end())
    table = std::get_if<MetricValue::Table>(&it->second.value);

  std::vector<std::string> seen;  // row keys of this poll
  if (table != nullptr) {
    const RuleConditions conditions = conditions_of(scope.engine, rule);
    std::optional<std::string_view> key_expression;
    if (rule.row_key_expression) key_expression = *rule.row_key_expression;
    // The rows as the expressions see them, when the metrics map holds the table already;
    // else each row in turn in one reused value.
    const rhai::Array* converted = nullptr;
    rhai::Value scratch_row;
    const auto& script_metrics = scope.metrics.as_map();
    if (const auto it = script_metrics.find(*rule.row_metric);
        it != script_metrics.end() && it->second.is(rhai::Kind::Array) && it->second.as_array().size() == table->size())
      converted = &it->second.as_array();
    for (std::size_t i = 0; i < table->size(); ++i) {
      const MetricTableRow& row = (*table)[i];
      if (!converted) assign_row(scratch_row, row);
      const rhai::Value& row_value = converted ? (*converted)[i] : scratch_row;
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
      auto pending = evaluate_now(c, state, job, std::move(o), timing, [&] {
        return dsl::render_alert_message(rule.message, job.device.ip, values, &row);
      });
      if (pending) co_await apply(c, job, std::move(*pending));
    }
  }

  // Rows that are gone clear their alerts, still after the rule's clear delay.
  for (auto& active : state.vanished_rows(job.device.id, rule.name, seen)) {
    Observation o = observation_of(job, rule, active.row_key);
    o.level = active.level;
    o.message = std::move(active.message);
    o.facts = std::move(active.facts);
    o.condition = false;
    o.clear_condition = true;
    o.auto_clear_reason = AutoClearReason::RowMissing;
    std::string message = std::move(o.message);
    auto pending = evaluate_now(c, state, job, std::move(o), timing, [&] { return message; });
    if (pending) co_await apply(c, job, std::move(*pending));
  }
}

// The caller awaits at once, so its references outlive the frame; the handles are owned here so
// the step does not depend on the closure that started it.
awaitable<void> evaluate_owned(const TransitionContext& c, AlertStateStore& state, const DeviceEvaluation& job,
                               dsl::EngineHandle engine, profiles::ProfileHandle profile,
                               std::shared_ptr<const MetricValues> values, std::shared_ptr<RuleFailureLog> failures) {
  co_await evaluate_profile_rules(c, state, job, *engine, profile->alerts, *values, *failures);
}

}  // namespace

RuleFailureLog::RuleFailureLog(Clock::duration window, std::function<Clock::time_point()> now)
    : gate_(window, std::move(now)) {}

void RuleFailureLog::failed(std::string_view profile, std::string_view rule, std::string_view error) {
  std::string key;
  key.reserve(profile.size() + 1 + rule.size());
  key.append(profile).append(1, '\0').append(rule);
  const auto admitted = gate_.admit(key);
  if (!admitted) return;
  if (*admitted > 0)
    CORVANTIS_LOG_WARN(kHandlersTarget, kRuleFailedMessage, field("profile", profile), field("alert", rule),
                       field("error", error), field("suppressed", *admitted));
  else
    CORVANTIS_LOG_WARN(kHandlersTarget, kRuleFailedMessage, field("profile", profile), field("alert", rule),
                       field("error", error));
}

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
                                       const MetricValues& values, RuleFailureLog& failures) {
  const auto& d = job.device;
  const Scope scope{engine,
                    dsl::facts_map(d.ip, d.ping_ok, d.snmp_ok),
                    dsl::facts_map(d.ip, std::nullopt, std::nullopt),
                    script_metrics(rules, values),
                    d.profile ? std::string_view(*d.profile) : std::string_view(),
                    failures};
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
                                     std::shared_ptr<const MetricValues> values,
                                     std::shared_ptr<RuleFailureLog> failures) {
  return [engine = std::move(engine), profile = std::move(profile), values = std::move(values),
          failures = std::move(failures)](const TransitionContext& c, AlertStateStore& state,
                                          const DeviceEvaluation& job) -> awaitable<void> {
    return evaluate_owned(c, state, job, engine, profile, values, failures);
  };
}

}  // namespace corvantis::alerting
