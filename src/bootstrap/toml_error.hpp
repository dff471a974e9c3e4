// Rendering of configuration-file errors with the position, the offending line and a marker,
// shared by the section reader and the storage rewrite.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::bootstrap::detail {

// "TOML parse error at line L, column C", the offending line under a gutter, a marker of
// `width` carets (at least one) under the column, then `reason`. Line and column count from 1;
// columns count code points.
std::string render_toml_error(std::string_view text, std::size_t line, std::size_t column,
                              std::size_t width, std::string_view reason);

}  // namespace corvantis::bootstrap::detail
