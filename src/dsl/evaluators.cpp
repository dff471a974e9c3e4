/*
 * Evaluates the expressions of alert, topology and group-alert rules and turns their results into
 * plain C++ values. Each evaluator fills a scope with the variables its kind of script may use,
 * runs the script through the engine, and converts or filters the result. Failures come back as
 * text with a prefix naming the expression, except for group alerts, which just give no value.
 * Separate helpers find the metric names a text refers to and fill placeholders in message text.
 * Nothing is kept between calls, so what a script assigns ends with its scope.
 */
#include "dsl/evaluators.hpp"

namespace corvantis::dsl {

namespace {

// The interpreter's text does not say which of a rule's expressions failed, so callers pass a
// prefix that does, ending in ": ".
std::string prefixed(std::string_view prefix, const rhai::EvalError& e) { return std::string(prefix) + e.text(); }

// Without a row no variable of that name exists at all, so a script that uses row outside a table
// fails when it is evaluated instead of reading unit.
rhai::Scope alert_scope(const rhai::Value& facts, const rhai::Value& metrics, const rhai::Value* row) {
  rhai::Scope scope;
  scope.push("facts", facts);
  scope.push("metrics", metrics);
  if (row != nullptr) scope.push("row", *row);
  return scope;
}

// Shared by the trap and syslog keys; second is the name under which the script sees values. There
// are three outcomes: no expression gives an empty optional, a failure gives the error text, and
// any other result gives its display text. A unit result is therefore a present but empty key, not
// a missing one.
std::expected<std::optional<std::string>, std::string> eval_key(const ScriptEngine& engine,
                                                                std::optional<std::string_view> expression,
                                                                const rhai::Value& facts, std::string_view second,
                                                                const rhai::Value& values) {
  if (!expression) return std::optional<std::string>{};
  rhai::Scope scope;
  scope.push("facts", facts);
  scope.push(std::string(second), values);
  auto v = eval_expression_value(engine, scope, *expression);
  if (!v) return std::unexpected(prefixed("key_expression error: ", v.error()));
  return std::optional<std::string>(script_value_to_text(*v));
}

// Compares against ASCII ranges instead of calling isalpha, so the answer does not depend on the
// locale and bytes that are negative as char are simply rejected.
constexpr bool is_name_start(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool is_name_char(char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// A result of another type is an error as well: "1 + 1" gives "expression error: Output type
// incorrect: i64 (expecting bool)".
std::expected<bool, std::string> eval_alert_expression(const ScriptEngine& engine, std::string_view expression,
                                                       const rhai::Value& facts, const rhai::Value& metrics,
                                                       const rhai::Value* row) {
  auto scope = alert_scope(facts, metrics, row);
  auto r = eval_expression_bool(engine, scope, expression);
  if (!r) return std::unexpected(prefixed("expression error: ", r.error()));
  return *r;
}

// For a caller that tests one condition many times, for example once per row. It takes the outcome
// of the compilation as it is, and a syntax error is returned on every call with the same prefix
// that evaluating from text would give.
std::expected<bool, std::string> eval_alert_condition(const ScriptEngine& engine,
                                                      const std::expected<rhai::Ast, rhai::EvalError>& compiled,
                                                      const rhai::Value& facts, const rhai::Value& metrics,
                                                      const rhai::Value* row) {
  if (!compiled) return std::unexpected(prefixed("expression error: ", compiled.error()));
  auto scope = alert_scope(facts, metrics, row);
  auto r = eval_ast_bool(engine, *compiled, scope);
  if (!r) return std::unexpected(prefixed("expression error: ", r.error()));
  return *r;
}

// Accepts any type of result. A script that ends in unit yields JSON null, not an error.
std::expected<json::Value, std::string> eval_facts_expression(const ScriptEngine& engine,
                                                              std::string_view expression, const rhai::Value& facts,
                                                              const rhai::Value& metrics, const rhai::Value* row) {
  auto scope = alert_scope(facts, metrics, row);
  auto r = eval_expression_value(engine, scope, expression);
  if (!r) return std::unexpected(prefixed("facts expression error: ", r.error()));
  return script_value_to_json(*r);
}

// The row index is the key only when there is no expression. An expression that gives unit yields
// an empty key and does not fall back to the index.
std::expected<std::string, std::string> eval_row_key_expression(const ScriptEngine& engine,
                                                                std::optional<std::string_view> expression,
                                                                const rhai::Value& facts, const rhai::Value& metrics,
                                                                const rhai::Value& row, std::string_view row_index) {
  if (!expression) return std::string(row_index);
  auto scope = alert_scope(facts, metrics, &row);
  auto r = eval_expression_value(engine, scope, *expression);
  if (!r) return std::unexpected(prefixed("row_key_expression error: ", r.error()));
  return script_value_to_text(*r);
}

// The script sees facts and varbinds but no metrics, so naming metrics here is an evaluation
// error.
std::expected<std::optional<std::string>, std::string> eval_trap_key_expression(
    const ScriptEngine& engine, std::optional<std::string_view> expression, const rhai::Value& facts,
    const rhai::Value& varbinds) {
  return eval_key(engine, expression, facts, "varbinds", varbinds);
}

// Works like the trap key with fields as the second variable. Both report failures as
// "key_expression error: ", so the message alone does not tell them apart.
std::expected<std::optional<std::string>, std::string> eval_syslog_key_expression(
    const ScriptEngine& engine, std::optional<std::string_view> expression, const rhai::Value& facts,
    const rhai::Value& fields) {
  return eval_key(engine, expression, facts, "fields", fields);
}

// The matches of `metrics\.([A-Za-z_][A-Za-z0-9_]*)`, leftmost first, each search going on
// after the previous match. Scanned by hand: it runs for every rule of every alert evaluation.
std::vector<std::string_view> metric_references(std::string_view text) {
  static constexpr std::string_view kPrefix = "metrics.";
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, from)) {
    const std::size_t begin = at + kPrefix.size();
    // The prefix may end the text or be followed by something that cannot start a name, as in
    // "metrics.9". The search then resumes one character on.
    if (begin >= text.size() || !is_name_start(text[begin])) {
      from = at + 1;
      continue;
    }
    std::size_t end = begin + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // These views point into the caller's text, which must outlive them. Repeated names are kept,
    // and nothing is asked of what precedes the prefix, so "xmetrics.cpu" yields cpu too.
    out.push_back(text.substr(begin, end - begin));
    // Going on after the name means matches never overlap: "metrics.metrics.cpu" yields just
    // "metrics", because the second prefix was consumed as the first name.
    from = end;
  }
  return out;
}

// Copies the names into strings, so the result does not depend on the texts' lifetime, and merges
// duplicates within and across texts.
std::set<std::string> collect_metric_references(const std::vector<std::string_view>& texts) {
  std::set<std::string> out;
  for (auto t : texts)
    for (auto n : metric_references(t)) out.emplace(n);
  return out;
}

namespace detail {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder would be found at every position, and the loop below would never move
  // forward.
  if (placeholder.empty()) return;
  std::size_t pos = text.find(placeholder);
  if (pos == std::string::npos) return;
  // A placeholder seldom appears twice: one occurrence is replaced in place.
  if (text.find(placeholder, pos + placeholder.size()) == std::string::npos) {
    text.replace(pos, placeholder.size(), value);
    return;
  }
  // Builds the result from left to right and searches only the old text, so a value that contains
  // the placeholder is not expanded again. For "{a}-{a}" with x, the matches at 0 and 4 give
  // "x-x".
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(value);
    from = pos + placeholder.size();
    pos = text.find(placeholder, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Looks for prefix, name and a closing brace in a row, without building the joined string. The
// size test is strict to leave room for the brace, and requiring the brace keeps a name from
// matching the start of a longer one: "if" is not found where the text has "ifIndex}".
bool has_placeholder(std::string_view text, std::string_view prefix, std::string_view name) noexcept {
  for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const std::size_t begin = at + prefix.size();
    if (text.size() - begin > name.size() && text.compare(begin, name.size(), name) == 0 &&
        text[begin + name.size()] == '}')
      return true;
  }
  return false;
}

// The prefix must bring its own opening brace, since only the closing one is added here.
void replace_placeholder(std::string& text, std::string_view prefix, std::string_view name, std::string_view value) {
  std::string placeholder;
  placeholder.reserve(prefix.size() + name.size() + 1);
  placeholder.append(prefix).append(name).push_back('}');
  replace_all(text, placeholder, value);
}

std::string two_decimals(double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  // snprintf returns the full length even when it had to cut the output, so a result of 64 or more
  // means the buffer was too small for the text and its terminator.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // Beyond the buffer (|v| near the top of the double range): let the library size it.
  std::string out(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.2f", v)) + 1, '\0');
  // The string was sized one byte larger for the terminator that snprintf writes; pop_back then
  // removes it. The largest double needs 309 digits plus ".00", so 313 bytes shrink to 312.
  std::snprintf(out.data(), out.size(), "%.2f", v);
  out.pop_back();
  return out;
}

}  // namespace detail

rhai::Scope topology_scope(const rhai::Value& facts, const rhai::Value& metrics) {
  rhai::Scope scope;
  scope.push("facts", facts);
  scope.push("metrics", metrics);
  return scope;
}

// Only a string counts as a key. An integer 7 gives no key rather than "7", unlike the alert keys,
// which take the display text of any result.
std::expected<std::optional<std::string>, std::string> eval_topology_my_key(const ScriptEngine& engine,
                                                                            std::string_view expression,
                                                                            const rhai::Value& facts,
                                                                            const rhai::Value& metrics) {
  auto scope = topology_scope(facts, metrics);
  auto r = eval_expression_value(engine, scope, expression);
  if (!r) return std::unexpected(prefixed("my_key expression error: ", r.error()));
  if (!r->is(rhai::Kind::String)) return std::optional<std::string>{};
  return std::optional<std::string>(r->as_string());
}

// Lenient about the result's shape: anything but an array gives an empty list, and elements that
// are not strings are skipped, so ["a", 1, "b"] gives a and b. Order and duplicates are kept, and
// only a failed evaluation is an error.
std::expected<std::vector<std::string>, std::string> eval_topology_claimed_neighbors(
    const ScriptEngine& engine, std::optional<std::string_view> expression, const rhai::Value& facts,
    const rhai::Value& metrics) {
  std::vector<std::string> out;
  if (!expression) return out;
  auto scope = topology_scope(facts, metrics);
  auto r = eval_expression_value(engine, scope, *expression);
  if (!r) return std::unexpected(prefixed("claimed_neighbors expression error: ", r.error()));
  if (!r->is(rhai::Kind::Array)) return out;
  for (const auto& e : r->as_array())
    if (e.is(rhai::Kind::String)) out.push_back(e.as_string());
  return out;
}

std::expected<std::optional<double>, std::string> eval_topology_rank(const ScriptEngine& engine,
                                                                     std::optional<std::string_view> expression,
                                                                     const rhai::Value& facts,
                                                                     const rhai::Value& metrics) {
  if (!expression) return std::optional<double>{};
  auto scope = topology_scope(facts, metrics);
  auto r = eval_expression_value(engine, scope, *expression);
  if (!r) return std::unexpected(prefixed("rank expression error: ", r.error()));
  // Integers are widened to double, exact up to 2^53. Other types, including numbers held as text,
  // fall through to no rank.
  if (r->is(rhai::Kind::Int)) return std::optional<double>(static_cast<double>(r->as_int()));
  if (r->is(rhai::Kind::Float)) return std::optional<double>(r->as_float());
  return std::optional<double>{};
}

// An empty result covers a syntax error, a failed evaluation and a result that is not a boolean
// alike. The error text is dropped, but the caller can still tell failure from false.
std::optional<bool> eval_group_alert_expression(const ScriptEngine& engine, std::string_view expression,
                                                std::string_view name, std::string_view level,
                                                const json::Value* facts) {
  rhai::Scope scope;
  scope.push("name", rhai::Value(std::string(name)));
  scope.push("level", rhai::Value(std::string(level)));
  // Absent facts become an empty map, so facts.site reads as unit instead of failing on an unknown
  // variable.
  scope.push("facts", facts != nullptr ? json_to_script_value(*facts) : rhai::Value(rhai::Map{}));
  auto r = eval_expression_bool(engine, scope, expression);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace corvantis::dsl
