// Hexadecimal digits, hexadecimal text and percent escapes ("%41" <-> "A"), shared by every
// module that reads or writes URLs, form data, digests or byte dumps. Plain functions without
// state, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::text {

// The value of an ASCII hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { lower, upper };

// The digit of the low four bits of `nibble`.
constexpr char hex_digit(unsigned nibble, HexCase letters = HexCase::lower) noexcept {
  return (letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF")[nibble & 0xF];
}

// Appends the two digits of `byte`, the high one first.
inline void append_hex_byte(std::string& out, unsigned char byte, HexCase letters = HexCase::lower) {
  out.push_back(hex_digit(byte >> 4, letters));
  out.push_back(hex_digit(byte, letters));
}

// Two lower-case digits a byte, with `separator` between bytes ("0a:ff" for ":").
std::string hex_encode(std::string_view bytes, std::string_view separator = {});
std::string hex_encode(std::span<const std::uint8_t> bytes, std::string_view separator = {});

// `value` as sixteen lower-case digits, the most significant first.
std::string hex_u64(std::uint64_t value);

// Appends `byte` as '%' and two upper-case digits.
inline void append_percent_escape(std::string& out, unsigned char byte) {
  out.push_back('%');
  append_hex_byte(out, byte, HexCase::upper);
}

// Escapes every byte but the unreserved characters of a URI (ASCII letters, digits, "-._~").
std::string percent_encode(std::string_view text);

// Replaces every '%' followed by two hexadecimal digits with the byte they spell; any other
// '%' stays as it is. The result is bytes: it may not be UTF-8.
std::string percent_decode(std::string_view text);
// The same for form encoding (application/x-www-form-urlencoded), where '+' is a space.
std::string form_percent_decode(std::string_view text);

}  // namespace corvantis::text
