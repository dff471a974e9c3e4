// Hexadecimal digits and percent decoding ("%41" -> "A"), shared by every module that reads
// URLs, form data or hexadecimal text. Plain functions without state, safe from any thread.
#pragma once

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

// Replaces every '%' followed by two hexadecimal digits with the byte they spell; any other
// '%' stays as it is. The result is bytes: it may not be UTF-8.
std::string percent_decode(std::string_view text);
// The same for form encoding (application/x-www-form-urlencoded), where '+' is a space.
std::string form_percent_decode(std::string_view text);

}  // namespace corvantis::text
