#include "core/percent.hpp"

#include <gtest/gtest.h>

namespace corvantis::text {
namespace percent_test {

TEST(Text, HexDigitValue) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Text, PercentDecode) {
  struct Case {
    const char* text;
    std::string plain;
    std::string form;
  };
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

}  // namespace percent_test
}  // namespace corvantis::text
