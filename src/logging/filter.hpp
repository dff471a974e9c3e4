// Level filters: a default level plus per-target levels, written "info,corvantis_sql=warn".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace corvantis::logging {

class Filter {
 public:
  // Enables nothing.
  Filter() = default;

  // Comma-separated directives, each a level (the default for every target) or target=level,
  // where a level is off, error, warn, info, debug or trace (any letter case, or 0 to 5). A
  // target directive applies to every event whose target starts with it; the longest
  // matching one wins. Blanks around a directive and empty directives are ignored; without a
  // default level only errors pass. Returns the reason when the text does not parse.
  static std::expected<Filter, std::string> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;

  // Turns every target starting with `prefix` off, whatever more specific directives say.
  void switch_off(std::string_view prefix);

  // The most verbose level this filter enables for any target (0: none).
  std::uint8_t max_verbosity() const noexcept { return max_verbosity_; }

 private:
  void normalize();

  std::uint8_t default_ = 0;
  std::uint8_t max_verbosity_ = 0;
  // Longest target first, so the first match is the most specific.
  std::vector<std::pair<std::string, std::uint8_t>> directives_;
};

}  // namespace corvantis::logging
