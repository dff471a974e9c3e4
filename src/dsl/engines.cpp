#include "dsl/engines.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <shared_mutex>
#include <unordered_map>

namespace corvantis::dsl {

namespace {

constexpr std::uint64_t kMaxOperations = 50'000;
// What one script value may hold, nested values counted in. A rule that copies the whole
// interface table of a 500-port chassis (500 rows of some 40 columns, about 50 KB of text)
// stays well inside them; a script that doubles a value in a loop stops at them within a few
// dozen steps. A step whose work grows with a value (a copy, a text form, a search) counts
// operations in proportion to its size, so a runaway loop over the largest value allowed
// still ends within about a second.
constexpr std::size_t kMaxStringSize = 1 << 20;
constexpr std::size_t kMaxArraySize = 10'000;
constexpr std::size_t kMaxMapSize = 50'000;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

rhai::Engine standard_engine() {
  rhai::Engine e;
  e.set_max_operations(kMaxOperations);
  e.set_max_string_size(kMaxStringSize);
  e.set_max_array_size(kMaxArraySize);
  e.set_max_map_size(kMaxMapSize);
  e.set_max_call_levels(64);
  e.set_max_expr_depths(64, 32);
  register_string_predicates(e);
  return e;
}

}  // namespace

struct ScriptEngine::Cache {
  using Entry = std::expected<rhai::Ast, rhai::EvalError>;
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  std::deque<std::string> order;  // insertion order, for eviction
  std::size_t capacity;
};

ScriptEngine::ScriptEngine(EngineKind kind, rhai::Engine engine, std::size_t cache_capacity)
    : kind_(kind), engine_(std::move(engine)), cache_(std::make_unique<Cache>()) {
  cache_->capacity = cache_capacity;
}

ScriptEngine::~ScriptEngine() = default;

std::expected<rhai::Ast, rhai::EvalError> ScriptEngine::compile(std::string_view text) const {
  {
    std::shared_lock lock(cache_->mutex);
    auto it = cache_->entries.find(text);
    if (it != cache_->entries.end()) return it->second;
  }
  auto compiled = engine_.compile(text);
  if (cache_->capacity == 0) return compiled;
  std::unique_lock lock(cache_->mutex);
  if (cache_->entries.find(text) == cache_->entries.end()) {
    // Oldest texts go first: rules that are still in use are compiled again on their next
    // evaluation, so the bound costs time, never results.
    while (cache_->entries.size() >= cache_->capacity && !cache_->order.empty()) {
      cache_->entries.erase(cache_->order.front());
      cache_->order.pop_front();
    }
    cache_->entries.emplace(std::string(text), compiled);
    cache_->order.emplace_back(text);
  }
  return compiled;
}

std::size_t ScriptEngine::cached() const {
  std::shared_lock lock(cache_->mutex);
  return cache_->entries.size();
}

void register_string_predicates(rhai::Engine& engine) {
  for (const char* name : {"contains", "starts_with", "ends_with"})
    engine.register_fn(name, {rhai::of(rhai::Kind::Unit), rhai::of(rhai::Kind::String)},
                       [](rhai::NativeContext&, std::span<rhai::Value* const>) { return rhai::Value(false); });
}

EngineHandle build_alert_engine() { return std::make_shared<const ScriptEngine>(EngineKind::Alert, standard_engine()); }

EngineHandle build_engine() {
  rhai::Engine e = standard_engine();
  // A table metric the device lacks maps to an empty list; the callback is never called.
  e.register_fn("map", {rhai::of(rhai::Kind::Unit), rhai::of(rhai::Kind::FnPtr)},
                [](rhai::NativeContext&, std::span<rhai::Value* const>) { return rhai::Value(rhai::Array{}); });
  return std::make_shared<const ScriptEngine>(EngineKind::Topology, std::move(e));
}

EngineHandle build_group_alert_engine() {
  return std::make_shared<const ScriptEngine>(EngineKind::GroupAlert, standard_engine());
}

EngineHandle build_match_engine() {
  rhai::Engine e = standard_engine();
  e.set_max_expr_depths(32, 32);
  return std::make_shared<const ScriptEngine>(EngineKind::Match, std::move(e));
}

rhai::Value facts_map(std::string_view ip, std::optional<bool> ping_ok, std::optional<bool> snmp_ok) {
  rhai::Map m;
  m.emplace("ip", rhai::Value(ip));
  if (ping_ok) m.emplace("ping_ok", rhai::Value(*ping_ok));
  if (snmp_ok) m.emplace("snmp_ok", rhai::Value(*snmp_ok));
  return rhai::Value(std::move(m));
}

rhai::Value json_to_script_value(const json::Value& v) {
  return std::visit(
      [](const auto& x) -> rhai::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return rhai::Value();
        } else if constexpr (std::is_same_v<T, bool>) {
          return rhai::Value(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return rhai::Value(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (x <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return rhai::Value(static_cast<std::int64_t>(x));
          return rhai::Value(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return rhai::Value(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return rhai::Value(x);
        } else if constexpr (std::is_same_v<T, json::Array>) {
          rhai::Array a;
          a.reserve(x.size());
          for (const auto& e : x) a.push_back(json_to_script_value(e));
          return rhai::Value(std::move(a));
        } else {
          rhai::Map m;
          for (const auto& [k, e] : x) m.emplace(k, json_to_script_value(e));
          return rhai::Value(std::move(m));
        }
      },
      v.storage());
}

namespace {

// Containers nested deeper than this become the text "...", as in their display text, so a
// pathological result cannot exhaust the stack of the converter or of the JSON writer.
constexpr int kMaxJsonDepth = 128;

json::Value to_json_at(const rhai::Value& v, int depth) {
  if (depth > kMaxJsonDepth && (v.is(rhai::Kind::Array) || v.is(rhai::Kind::Map))) return json::Value("...");
  switch (v.kind()) {
    case rhai::Kind::Unit: return json::Value();
    case rhai::Kind::Bool: return json::Value(v.as_bool());
    case rhai::Kind::Int: return json::Value(v.as_int());
    case rhai::Kind::Float: {
      double f = v.as_float();
      if (!std::isfinite(f)) return json::Value();
      return json::Value(f);
    }
    case rhai::Kind::Array: {
      json::Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(to_json_at(e, depth + 1));
      return json::Value(std::move(a));
    }
    case rhai::Kind::Map: {
      json::Object o;
      for (const auto& [k, e] : v.as_map()) o.emplace(k, to_json_at(e, depth + 1));
      return json::Value(std::move(o));
    }
    default: return json::Value(v.to_display());
  }
}

}  // namespace

json::Value script_value_to_json(const rhai::Value& v) { return to_json_at(v, 0); }

std::string script_value_to_text(const rhai::Value& v) { return v.to_display(); }

std::expected<rhai::Value, rhai::EvalError> eval_expression_value(const ScriptEngine& engine, rhai::Scope& scope,
                                                                  std::string_view text) {
  auto ast = engine.compile(text);
  if (!ast) return std::unexpected(std::move(ast.error()));
  return engine.engine().eval_ast(*ast, scope);
}

namespace {

std::expected<bool, rhai::EvalError> only_bool(std::expected<rhai::Value, rhai::EvalError> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is(rhai::Kind::Bool)) {
    rhai::EvalError e;
    e.kind = rhai::ErrorKind::OutputType;
    e.message = "Output type incorrect: " + std::string(v->type_name()) + " (expecting bool)";
    return std::unexpected(std::move(e));
  }
  return v->as_bool();
}

}  // namespace

std::expected<bool, rhai::EvalError> eval_expression_bool(const ScriptEngine& engine, rhai::Scope& scope,
                                                          std::string_view text) {
  return only_bool(eval_expression_value(engine, scope, text));
}

std::expected<bool, rhai::EvalError> eval_ast_bool(const ScriptEngine& engine, const rhai::Ast& ast,
                                                   rhai::Scope& scope) {
  return only_bool(engine.engine().eval_ast(ast, scope));
}

std::optional<std::string> compile_expression(const ScriptEngine& engine, std::string_view text) {
  // Validation compiles directly, so checking a text never evicts what evaluations use.
  auto ast = engine.engine().compile(text);
  if (ast) return std::nullopt;
  return ast.error().text();
}

}  // namespace corvantis::dsl
