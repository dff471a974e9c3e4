/*
 * Checks a parsed profile's bindings, derived metric names and SSH commands, and reports the first
 * fault as text, or nullopt when there is none. Faults are returned rather than thrown, so a
 * caller has to test the result. The binding and metric maps are walked in name order, which makes
 * the reported fault repeatable for the same document. The trap check and the effective key
 * expressions share one trimming helper, so both treat a blank key as absent. No state is kept,
 * and the checks may run in any order.
 */
#include "profiles/validation.hpp"

#include "core/text.hpp"
#include "dsl/pattern.hpp"

namespace corvantis::profiles {

namespace {

std::optional<std::string> trimmed_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto t = text::trim_white_space(*key);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// An empty part fails at once, which covers empty text, a leading dot, a doubled dot and a
// trailing one: "1.3." gives "1", "3", then an empty part.
bool is_oid_shaped(std::string_view text) noexcept {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A lone number such as "1" has one part, so it stays usable as a varbinds field name.
  return parts >= 2;
}

std::optional<std::string> validate_trap_bindings(const std::map<std::string, TrapSpec>& bindings) {
  for (const auto& [name, spec] : bindings) {
    if (spec.variants.empty()) return "traps.bindings." + name + ": variants must not be empty";
    for (std::size_t i = 0; i < spec.variants.size(); ++i) {
      const auto& v = spec.variants[i];
      const std::string at = "traps.bindings." + name + ".variants[" + std::to_string(i) + "]: ";
      // The trimmed key is tested, so a key expression of blanks needs no varbinds.
      if (trimmed_key(v.key_expression) && v.varbinds.empty())
        return at +
               "key_expression is set but varbinds is empty \xE2\x80\x94 a per-entity key can only be computed from "
               "the device's own varbinds, not invented";
      for (const auto& [key, oid] : v.varbinds)
        if (is_oid_shaped(key))
          return at + "varbinds key \"" + key +
                 "\" looks like an OID \xE2\x80\x94 varbinds maps field name -> OID (e.g. {\"if_index\": "
                 "\"1.3.6.1.2.1.2.2.1.1\"}), not the reverse; this looks like the map was written backwards";
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_syslog_bindings(const std::map<std::string, SyslogSpec>& bindings) {
  for (const auto& [name, spec] : bindings) {
    if (spec.variants.empty()) return "syslog.bindings." + name + ": variants must not be empty";
    for (std::size_t i = 0; i < spec.variants.size(); ++i) {
      const auto& v = spec.variants[i];
      const std::string at = "syslog.bindings." + name + ".variants[" + std::to_string(i) + "]: ";
      if (auto re = dsl::compile_pattern(v.pattern); !re) return at + "invalid pattern: " + re.error();
      if (v.max_severity && *v.max_severity > 7) return at + "max_severity must be 0..=7";
      if (v.facility && *v.facility > 23) return at + "facility must be 0..=23";
    }
  }
  return std::nullopt;
}

std::string derived_metric_name(std::string_view metric, DeriveKind kind) {
  return std::string(metric) + (kind == DeriveKind::Rate ? "_rate" : "_delta");
}

std::optional<std::string> derived_metric_names(const std::map<std::string, MetricSpec>& poll) {
  for (const auto& [name, spec] : poll) {
    const auto* d = std::get_if<MetricSpecDetailed>(&spec);
    if (d == nullptr || !d->derive) continue;
    const std::string derived = derived_metric_name(name, *d->derive);
    // Only the suffix of the metric's own kind is looked up: if_in with rate collides with
    // if_in_rate, not with if_in_delta. The other metric's form does not matter, as only names are
    // compared.
    if (poll.contains(derived))
      return "metrics.poll." + name + ": derive=" + (*d->derive == DeriveKind::Rate ? "Rate" : "Delta") +
             " would compute a derived metric named \"" + derived +
             "\", which collides with another metric already declared under that name";
  }
  return std::nullopt;
}

std::optional<std::string> effective_key_expression(const TrapEventSpec& variant) {
  return trimmed_key(variant.key_expression);
}
std::optional<std::string> effective_key_expression(const SyslogEventSpec& variant) {
  return trimmed_key(variant.key_expression);
}

std::optional<std::string> ssh_command_error(std::string_view metric_name, std::string_view command) {
  const std::string at = "metrics.poll." + std::string(metric_name) + ": ";
  // Trimming comes first, so a line break at the end is accepted while one inside the command is
  // refused below.
  const auto cmd = text::trim_white_space(command);
  if (cmd.empty() || cmd.size() > 256) return at + "SSH command contains disallowed shell syntax";
  for (char c : cmd) {
    switch (c) {
      case '\0':
      case '\n':
      case '\r':
      case '$':
      case '&':
      case ';':
      case '<':
      case '>':
      case '`':
      case '|': return at + "SSH command contains disallowed shell syntax";
      default: break;
    }
  }
  // The first word ends at the first white space (Unicode white space included).
  std::size_t pos = 0;
  // Without white space the whole command is the first word, so a bare "show" passes.
  std::size_t end = cmd.size();
  while (pos < cmd.size()) {
    std::size_t next = pos;
    auto c = text::decode_utf8(cmd, next);
    // A byte that does not decode is stepped over but stays in the word, which then matches no
    // verb.
    if (!c) {
      ++pos;
      continue;
    }
    if (text::is_white_space(*c)) {
      end = pos;
      break;
    }
    pos = next;
  }
  std::string word(cmd.substr(0, end));
  for (auto& ch : word)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static constexpr std::string_view kVerbs[] = {"ip", "get", "show", "list", "status", "display", "interface"};
  // The whole word must match, in any ASCII case: "SHOW" passes, "showrun" does not.
  for (auto v : kVerbs)
    if (word == v) return std::nullopt;
  return at + "SSH command must start with a read-only allowlisted verb";
}

}  // namespace corvantis::profiles
