/*
 * Turns a filter text into per-target levels and decides whether an event passes. parse() splits
 * the text at commas and collects the directives. normalize() has to run after each change to
 * them, because enabled() trusts the first matching prefix and rejects early by max_verbosity_.
 * Levels are numbers from 0 (off) to 5 (trace), higher being more verbose.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <optional>

namespace corvantis::logging {

namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint8_t> parse_level(std::string_view word) {
  std::string lower(word);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::uint8_t> kLevels[] = {
      {"off", 0},   {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
      {"0", 0},     {"1", 1},     {"2", 2},    {"3", 3},    {"4", 4},     {"5", 5},
  };
  for (const auto& [name, value] : kLevels) {
    if (lower == name) return value;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  // The unsigned cast keeps bytes of 0x80 and above, which are negative where char is signed, from
  // counting as control characters.
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' ||
           c == '=' || static_cast<unsigned char>(c) < 0x20;
  });
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  std::optional<std::uint8_t> default_level;
  std::size_t pos = 0;
  // `<=` admits the empty piece after a trailing comma: for "info," pos becomes 5, the size,
  // substr gives an empty view, and the next pos, 6, ends the loop.
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const auto directive = trim_blanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (directive.empty()) continue;

    // Splitting at the first '=' gives "x=warn=3" the level word "warn=3", which is then rejected.
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A bare word must be a level: "verbose" is a typo to report, not a target name.
      auto level = parse_level(directive);
      if (!level) {
        return std::unexpected("invalid level '" + std::string(directive) +
                               "' (expected off, error, warn, info, debug or trace)");
      }
      default_level = *level;
      continue;
    }
    const auto target = trim_blanks(directive.substr(0, eq));
    const auto level_word = trim_blanks(directive.substr(eq + 1));
    if (!valid_target(target)) {
      return std::unexpected("invalid target in filter directive '" + std::string(directive) + "'");
    }
    const auto level = parse_level(level_word);
    if (!level) {
      return std::unexpected("invalid level '" + std::string(level_word) +
                             "' (expected off, error, warn, info, debug or trace)");
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const auto& d) { return d.first == target; });
    filter.directives_.emplace_back(std::string(target), *level);
  }

  // 1 is the error level, used when no bare level was given; an explicit "off" stays 0.
  filter.default_ = default_level.value_or(1);
  filter.normalize();
  return filter;
}

void Filter::normalize() {
  // Different targets of equal length cannot both be prefixes of one event's target, so their
  // relative order does not affect enabled().
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  max_verbosity_ = default_;
  for (const auto& d : directives_) max_verbosity_ = std::max(max_verbosity_, d.second);
}

void Filter::switch_off(std::string_view prefix) {
  // More specific directives have to go, since they are longer and would match first. Shorter ones
  // may stay, because the new entry sorts ahead of them.
  std::erase_if(directives_, [&](const auto& d) { return std::string_view(d.first).starts_with(prefix); });
  directives_.emplace_back(std::string(prefix), 0);
  normalize();
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Needs Level's numeric values to follow parse_level's scale, error 1 to trace 5.
  const auto verbosity = static_cast<std::uint8_t>(level);
  if (verbosity > max_verbosity_) return false;
  for (const auto& [prefix, max] : directives_) {
    if (target.starts_with(prefix)) return verbosity <= max;
  }
  return verbosity <= default_;
}

}  // namespace corvantis::logging
