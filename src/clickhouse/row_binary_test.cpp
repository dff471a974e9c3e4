/*
 * Checks the RowBinary writers byte by byte, comparing hex dumps with expected texts. The cases
 * sit where the encoding changes: lengths that need another prefix byte, and times just before
 * 1970.
 */
#include "clickhouse/row_binary.hpp"

#include <gtest/gtest.h>

namespace corvantis::clickhouse {
namespace row_binary_test {

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Without the cast, a byte of 0x80 or more could be a negative char and index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TEST(RowBinary, Leb128Lengths) {
  // The prefix grows a byte at 128 and again at 16384. UINT64_MAX needs ten bytes: nine carry 63
  // bits and the last carries the one left.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "00"},       {1, "01"},         {127, "7f"},       {128, "8001"},
      {300, "ac02"},   {16383, "ff7f"},   {16384, "808001"},
      {UINT64_MAX, "ffffffffffffffffff01"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_leb128(out, value);
    EXPECT_EQ(hex(out), expected) << value;
  }
}

TEST(RowBinary, StringsUnderAndOver127Bytes) {
  std::string out;
  append_string(out, std::string(127, 'a'));
  EXPECT_EQ(out.size(), 128u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x7F);

  out.clear();
  append_string(out, std::string(128, 'b'));
  ASSERT_EQ(out.size(), 130u);
  // A length of 128 is written as 80 01, and 62 is the first 'b'.
  EXPECT_EQ(hex(out.substr(0, 3)), "800162");

  out.clear();
  append_string(out, "");
  EXPECT_EQ(hex(out), "00");

  out.clear();
  append_string(out, "é");  // length counts bytes, not characters
  EXPECT_EQ(hex(out), "02c3a9");
}

TEST(RowBinary, DateTime64MicrosecondsDropTheRemainder) {
  using namespace std::chrono;
  using tp = system_clock::time_point;
  struct Case {
    const char* name;
    tp time;
    std::int64_t micros;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"epoch", tp{}, 0, "0000000000000000"},
      {"nanoseconds below a microsecond are dropped", tp{nanoseconds(1'999)}, 1,
       "0100000000000000"},
      {"2024-01-02T03:04:05.123456789Z",
       tp{sys_days{2024y / 1 / 2} + 3h + 4min + 5s + nanoseconds(123'456'789)}, 1704164645123456,
       "80b54fc0ed0d0600"},
      {"one nanosecond before 1970 lies in the microsecond before", tp{nanoseconds(-1)}, -1,
       "ffffffffffffffff"},
      {"1969-12-31T23:59:58.500000500Z", tp{seconds(-2) + nanoseconds(500'000'500)}, -1'500'000,
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(datetime64_micros(c.time), c.micros) << c.name;
    // Cases with empty `bytes` check only the number. The last one is -2 s plus 500000 whole
    // microseconds, so -1500000.
    if (!c.bytes.empty()) {
      std::string out;
      append_datetime64_micros(out, c.time);
      EXPECT_EQ(hex(out), c.bytes) << c.name;
    }
  }
}

}  // namespace row_binary_test
}  // namespace corvantis::clickhouse
