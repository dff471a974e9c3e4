// Small text helpers shared by every module: UTF-8 validation, decoding, and trimming by the
// Unicode White_Space property (not the C locale's isspace); hexadecimal digits and percent
// decoding. Plain functions without state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::text {

// True for the code points that carry the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Decodes one UTF-8 scalar value at `pos`; returns it and advances `pos`, or returns nothing
// (leaving `pos`) when the bytes there are not a well-formed sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) noexcept;

// Offset of the first byte that does not start a well-formed UTF-8 sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view s) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return invalid_utf8_offset(s) == std::string_view::npos;
}

// Number of Unicode scalar values of a valid UTF-8 text.
std::size_t scalar_count(std::string_view s) noexcept;

// Removes White_Space code points at both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view s) noexcept;

void append_utf8(std::string& out, char32_t c);

// The value of an ASCII hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every '%' followed by two hexadecimal digits with the byte they spell; any other
// '%' stays as it is. The result is bytes: it may not be UTF-8.
std::string percent_decode(std::string_view text);
// The same for form encoding (application/x-www-form-urlencoded), where '+' is a space.
std::string form_percent_decode(std::string_view text);

}  // namespace corvantis::text
