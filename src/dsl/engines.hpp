// The script engines of the system (profile matching, alert rules with trap and syslog keys,
// topology rules, group-alert rules), the scopes their scripts see, and the conversions of
// metric values and JSON into script values and back.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/value.hpp"
#include "rhai/engine.hpp"

namespace corvantis::dsl {

enum class EngineKind { Match, Alert, Topology, GroupAlert };

// One configured interpreter plus a bounded cache of compiled texts. Evaluating the same
// text again reuses its compiled form, which gives the same results and errors as compiling
// anew. Shared by every thread through a `std::shared_ptr<const ScriptEngine>`; the engine
// never changes after it is built, and the cache is internally locked.
class ScriptEngine {
 public:
  ScriptEngine(EngineKind kind, rhai::Engine engine, std::size_t cache_capacity = 4096);
  ~ScriptEngine();

  EngineKind kind() const noexcept { return kind_; }
  const rhai::Engine& engine() const noexcept { return engine_; }

  // The compiled form of a text, from the cache or compiled now; a syntax error is a value.
  std::expected<rhai::Ast, rhai::EvalError> compile(std::string_view text) const;
  std::size_t cached() const;

 private:
  struct Cache;
  EngineKind kind_;
  rhai::Engine engine_;
  std::unique_ptr<Cache> cache_;
};

using EngineHandle = std::shared_ptr<const ScriptEngine>;

EngineHandle build_alert_engine();
EngineHandle build_engine();  // the topology engine
EngineHandle build_group_alert_engine();
// The profile set's engine: tighter expression depth (32 at the top and in functions).
EngineHandle build_match_engine();

// `contains`, `starts_with` and `ends_with` on a unit receiver with a string give false, so a
// test on a missing metric is false rather than an error.
void register_string_predicates(rhai::Engine& engine);

// `facts`: {ip; ping_ok and snmp_ok only when known}.
rhai::Value facts_map(std::string_view ip, std::optional<bool> ping_ok, std::optional<bool> snmp_ok);
// The same from the device's facts record (any type with a text member `ip`).
template <class Facts>
  requires requires(const Facts& f) { std::string_view(f.ip); }
rhai::Value facts_map(const Facts& facts, std::optional<bool> ping_ok, std::optional<bool> snmp_ok) {
  return facts_map(std::string_view(facts.ip), ping_ok, snmp_ok);
}

// Metric values: any type with the shape of the metric store's value, a member `value`
// holding a variant of (int64, double, string, bool, table), where a table is a sequence of
// rows with `index` (text) and `fields` (map from column name to metric value).
template <class MetricValue>
rhai::Value metric_value_to_script_value(const MetricValue& v);

// insert_or_assign that expects the key to sort after every key already present (as when
// copying a sorted map) and falls back to a search when it does not.
inline void put_last(rhai::Map& m, std::string_view name, rhai::Value value) {
  if (m.empty() || std::prev(m.end())->first < name) {
    m.emplace_hint(m.end(), std::string(name), std::move(value));
  } else {
    m.insert_or_assign(std::string(name), std::move(value));
  }
}

template <class Row>
rhai::Value row_map(const Row& row) {
  rhai::Map m;
  // Columns usually come in byte order already, so each lands at the end without a search.
  for (const auto& [name, value] : row.fields) put_last(m, name, metric_value_to_script_value(value));
  // Inserted last: the row index wins over a column that happens to be named "index".
  m.insert_or_assign("index", rhai::Value(row.index));
  return rhai::Value(std::move(m));
}

template <class MetricValue>
rhai::Value metric_value_to_script_value(const MetricValue& v) {
  return std::visit(
      [](const auto& x) -> rhai::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return rhai::Value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return rhai::Value(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return rhai::Value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return rhai::Value(x);
        } else {
          rhai::Array rows;
          rows.reserve(x.size());
          for (const auto& row : x) rows.push_back(row_map(row));
          return rhai::Value(std::move(rows));
        }
      },
      v.value);
}

template <class MetricMap>
rhai::Value metrics_map(const MetricMap& values) {
  rhai::Map m;
  for (const auto& [name, value] : values) put_last(m, name, metric_value_to_script_value(value));
  return rhai::Value(std::move(m));
}

rhai::Value json_to_script_value(const json::Value& v);
json::Value script_value_to_json(const rhai::Value& v);
// The display text of a result: a string as it is, unit as "".
std::string script_value_to_text(const rhai::Value& v);

// Compiles (or reuses) the text and evaluates it against the scope; the value of the last
// statement, or the interpreter's error.
std::expected<rhai::Value, rhai::EvalError> eval_expression_value(const ScriptEngine& engine, rhai::Scope& scope,
                                                                  std::string_view text);
// The same, accepting only a boolean result; another type fails with the output-type error
// "Output type incorrect: <type> (expecting bool)".
std::expected<bool, rhai::EvalError> eval_expression_bool(const ScriptEngine& engine, rhai::Scope& scope,
                                                          std::string_view text);
// The same on a text the caller compiled once (`ScriptEngine::compile`).
std::expected<bool, rhai::EvalError> eval_ast_bool(const ScriptEngine& engine, const rhai::Ast& ast,
                                                   rhai::Scope& scope);

// Validation compiles: nothing when the text compiles, else the syntax error's text with its
// line and position.
std::optional<std::string> compile_expression(const ScriptEngine& engine, std::string_view text);
inline std::optional<std::string> compile_alert_expression(const ScriptEngine& e, std::string_view t) {
  return compile_expression(e, t);
}
inline std::optional<std::string> compile_topology_expression(const ScriptEngine& e, std::string_view t) {
  return compile_expression(e, t);
}
inline std::optional<std::string> compile_group_alert_expression(const ScriptEngine& e, std::string_view t) {
  return compile_expression(e, t);
}
inline std::optional<std::string> compile_match_expression(const ScriptEngine& e, std::string_view t) {
  return compile_expression(e, t);
}

}  // namespace corvantis::dsl
