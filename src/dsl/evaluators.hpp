// The evaluators of the expressions operators write into profiles, topology rules and
// group-alert rules, the alert message templates and the metric-reference scan. Every
// evaluator compiles through the engine's text cache, so a text is parsed once however often
// it runs; the scope values (`facts`, `metrics`, `row`) are built once by the caller (per
// device poll, per row) and shared by every expression evaluated against them, since script
// values are copied on write. All functions are stateless and may run on any thread at once.
#pragma once

#include <charconv>
#include <cstdio>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "dsl/engines.hpp"
#include "json/value.hpp"

namespace corvantis::dsl {

// ---- alert rules, trap and syslog keys (alert engine) -----------------------------------------

// The rule's `expression` or `deactivation_expression`; `row` is the row map when the rule
// runs per row. Failure: "expression error: " and the interpreter's text.
std::expected<bool, std::string> eval_alert_expression(const ScriptEngine& engine, std::string_view expression,
                                                       const rhai::Value& facts, const rhai::Value& metrics,
                                                       const rhai::Value* row);
// The same on a text compiled once by the caller (`ScriptEngine::compile`), for a rule
// evaluated many times in a row; a compile error, an evaluation error (the operation limit, an
// unknown function, a type error) and a result that is not a boolean are failures alike.
std::expected<bool, std::string> eval_alert_condition(const ScriptEngine& engine,
                                                      const std::expected<rhai::Ast, rhai::EvalError>& compiled,
                                                      const rhai::Value& facts, const rhai::Value& metrics,
                                                      const rhai::Value* row);
// The rule's `facts_expression` as JSON. Failure: "facts expression error: ...".
std::expected<json::Value, std::string> eval_facts_expression(const ScriptEngine& engine,
                                                              std::string_view expression, const rhai::Value& facts,
                                                              const rhai::Value& metrics, const rhai::Value* row);
// A row's identity: the row's index without an expression, else the display text of the
// result. `facts` holds `ip` only. Failure: "row_key_expression error: ...".
std::expected<std::string, std::string> eval_row_key_expression(const ScriptEngine& engine,
                                                                 std::optional<std::string_view> expression,
                                                                 const rhai::Value& facts, const rhai::Value& metrics,
                                                                 const rhai::Value& row, std::string_view row_index);
// Trap and syslog keys: none without an expression. Failure: "key_expression error: ...".
std::expected<std::optional<std::string>, std::string> eval_trap_key_expression(
    const ScriptEngine& engine, std::optional<std::string_view> expression, const rhai::Value& facts,
    const rhai::Value& varbinds);
std::expected<std::optional<std::string>, std::string> eval_syslog_key_expression(
    const ScriptEngine& engine, std::optional<std::string_view> expression, const rhai::Value& facts,
    const rhai::Value& fields);

// ---- metric references ----------------------------------------------------------------------

// Every name that "metrics.<name>" names in the raw text (string literals and comments
// included), left to right.
std::vector<std::string_view> metric_references(std::string_view text);
// The names referenced by any of the texts, sorted, without repeats.
std::set<std::string> collect_metric_references(const std::vector<std::string_view>& texts);

// True when the expression references a metric that `has(name)` denies.
template <class Has>
bool references_missing_metric_with(std::string_view expression, Has&& has) {
  for (auto name : metric_references(expression))
    if (!has(name)) return true;
  return false;
}
template <class MetricMap>
bool references_missing_metric(std::string_view expression, const MetricMap& values) {
  return references_missing_metric_with(expression, [&](std::string_view n) {
    return values.find(typename MetricMap::key_type(n)) != values.end();
  });
}

// ---- message templates ------------------------------------------------------------------------

namespace detail {
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);
// Whether `text` holds `prefix`, `name` and "}" in a row; builds no placeholder text.
bool has_placeholder(std::string_view text, std::string_view prefix, std::string_view name) noexcept;
// replace_all of `prefix`, `name` and "}".
void replace_placeholder(std::string& text, std::string_view prefix, std::string_view name, std::string_view value);
std::string two_decimals(double v);
}  // namespace detail

// A metric value as a message shows it: floats with two decimals, tables as "<N rows>".
template <class MetricValue>
std::string render_metric_value(const MetricValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return detail::two_decimals(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return "<" + std::to_string(x.size()) + " rows>";
        }
      },
      v.value);
}

// Fills "{metrics.N}" (name order), "{row.C}" (column order), "{row.index}" and "{facts.ip}",
// in that order, each on the text the previous steps produced. Placeholders that name nothing
// present stay as they are.
template <class MetricMap, class Row>
std::string render_alert_message(std::string_view message, std::string_view ip, const MetricMap& values,
                                 const Row* row) {
  std::string text(message);
  // Every placeholder opens with a brace; most messages of a steady state have a few, some none.
  if (text.find('{') == std::string::npos) return text;
  // Each step looks at the text the previous ones produced; a step whose prefix is nowhere in
  // it cannot change it, so the scan over every metric (or column) is skipped. A name is looked
  // for in place, and a value rendered only for a name that is there.
  if (text.find("{metrics.") != std::string::npos) {
    for (const auto& [name, value] : values) {
      if (detail::has_placeholder(text, "{metrics.", name))
        detail::replace_placeholder(text, "{metrics.", name, render_metric_value(value));
    }
  }
  if (row != nullptr && text.find("{row.") != std::string::npos) {
    for (const auto& [name, value] : row->fields) {
      if (detail::has_placeholder(text, "{row.", name))
        detail::replace_placeholder(text, "{row.", name, render_metric_value(value));
    }
    detail::replace_all(text, "{row.index}", row->index);
  }
  detail::replace_all(text, "{facts.ip}", ip);
  return text;
}

// The metric map of a device: rows that hold a value and no error, later rows winning.
// `Row` has `name`, `value` (optional metric value) and `error` (optional text).
template <class MetricMap, class Rows>
MetricMap current_value_map(const Rows& rows) {
  MetricMap out;
  for (const auto& r : rows)
    if (r.value && !r.error) out.insert_or_assign(r.name, *r.value);
  return out;
}

// ---- topology rules (topology engine) ---------------------------------------------------------

// `facts` ({ip}) then `metrics`.
rhai::Scope topology_scope(const rhai::Value& facts, const rhai::Value& metrics);
// A string result is the key; any other result is no key. Failure: "my_key expression error: ...".
std::expected<std::optional<std::string>, std::string> eval_topology_my_key(const ScriptEngine& engine,
                                                                            std::string_view expression,
                                                                            const rhai::Value& facts,
                                                                            const rhai::Value& metrics);
// The string elements of an array result, in order; anything else is the empty list.
// Failure: "claimed_neighbors expression error: ...".
std::expected<std::vector<std::string>, std::string> eval_topology_claimed_neighbors(
    const ScriptEngine& engine, std::optional<std::string_view> expression, const rhai::Value& facts,
    const rhai::Value& metrics);
// An integer or float result is the rank; anything else is none. Failure: "rank expression error: ...".
std::expected<std::optional<double>, std::string> eval_topology_rank(const ScriptEngine& engine,
                                                                     std::optional<std::string_view> expression,
                                                                     const rhai::Value& facts,
                                                                     const rhai::Value& metrics);

// ---- group-alert rules (group-alert engine) ---------------------------------------------------

// `name`, `level` ("info", "warning", "critical") and `facts` (the alert's facts; an empty map
// when it has none). True or false; none for any failure or a non-boolean result.
std::optional<bool> eval_group_alert_expression(const ScriptEngine& engine, std::string_view expression,
                                                std::string_view name, std::string_view level,
                                                const json::Value* facts);
inline std::optional<bool> group_alert_expression_thunk(const ScriptEngine& engine, std::string_view expression,
                                                        std::string_view name, std::string_view level,
                                                        const json::Value* facts) {
  return eval_group_alert_expression(engine, expression, name, level, facts);
}

}  // namespace corvantis::dsl
