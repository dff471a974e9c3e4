/*
 * Checks hexadecimal digits, byte dumps and percent escapes against literal results, concentrating
 * on range edges, zero bytes and bytes above 0x7f. Each decoding case goes through both decoders,
 * and each dump through both overloads. Encoding cases are also decoded again to show that nothing
 * is lost.
 */
#include "core/percent.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::text {
namespace percent_test {

TEST(Text, HexDigitValue) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // These include the direct neighbours of the accepted ranges: '/' and ':' around the digits, '@'
  // and 'G' around the upper-case letters, '`' and 'g' around the lower-case ones.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Text, PercentDecode) {
  struct Case {
    const char* text;
    std::string plain;
    std::string form;
  };
  // Only the last case separates the decoders: a bare '+' becomes a space in form data, while
  // "%2B" is a plus in both. Strings holding a zero byte are built with an explicit length,
  // because a plain literal would end there.
  const Case cases[] = {
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},
      {"%zz%4", "%zz%4", "%zz%4"},
      {"%4", "%4", "%4"},
      {"%41", "A", "A"},
      {"100%", "100%", "100%"},
      {"%D0%9F", "\xD0\x9F", "\xD0\x9F"},
      {"%ff%00x", std::string("\xff\0x", 3), std::string("\xff\0x", 3)},
      {"a+b%2B", "a+b+", "a b+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.plain) << c.text;
    EXPECT_EQ(form_percent_decode(c.text), c.form) << c.text;
  }
}

TEST(Text, HexEncoding) {
  struct Case {
    std::string bytes;
    std::string_view separator;
    std::string hex;
  };
  // Bytes above 0x7f are where a signed char would go wrong.
  const Case cases[] = {
      {"", "", ""},
      {"", ":", ""},
      {std::string("\x00\x0a\xff", 3), "", "000aff"},
      {std::string("\x00\x0a\xff", 3), ":", "00:0a:ff"},
      {"\x80", " ", "80"},
      {"AZ", ", ", "41, 5a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes, c.separator), c.hex) << c.hex;
    // The same bytes as unsigned octets must give the same text through the span overload.
    std::vector<std::uint8_t> octets(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(octets), c.separator), c.hex) << c.hex;
  }
  EXPECT_EQ(hex_u64(0), "0000000000000000");
  EXPECT_EQ(hex_u64(0xabc), "0000000000000abc");
  EXPECT_EQ(hex_u64(0xfedcba9876543210ULL), "fedcba9876543210");
  std::string upper;
  append_hex_byte(upper, 0xc3, HexCase::upper);
  EXPECT_EQ(upper, "C3");
}

TEST(Text, PercentEncodeKeepsOnlyTheUnreservedCharactersAndRoundTrips) {
  // '@', '[', '`' and '{' sit just outside the letter ranges, so a comparison wrong by one would
  // leave one of them unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c/d?e=f&g", "a%20b%2Bc%2Fd%3Fe%3Df%26g"},
      {"@[`{", "%40%5B%60%7B"},
      {"\xD0\x9F", "%D0%9F"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(percent_encode(plain), encoded) << plain;
    // Plain decoding suffices for the way back, since the encoder writes a space as "%20" and not
    // as '+'.
    EXPECT_EQ(percent_decode(encoded), plain) << encoded;
  }
}

}  // namespace percent_test
}  // namespace corvantis::text
