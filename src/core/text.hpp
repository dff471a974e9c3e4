// Small UTF-8 text helpers shared by every module: validation, decoding, and trimming by the
// Unicode White_Space property (not the C locale's isspace).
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

// The bytes as UTF-8 text: every ill-formed sequence is replaced by one U+FFFD per maximal
// subpart (the longest prefix of a well-formed sequence, or one byte), the practice Unicode
// recommends, so "\xE2\x82" followed by "A" gives one replacement, not two. The one lossy
// decoder of the system: answers from outside (HTTP bodies, query strings) pass through it.
std::string to_utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values of a valid UTF-8 text.
std::size_t scalar_count(std::string_view s) noexcept;

// Removes White_Space code points at both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view s) noexcept;

void append_utf8(std::string& out, char32_t c);

}  // namespace corvantis::text
