#include "json/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace corvantis::json {
namespace {

TEST(Write, FloatForms) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {100.0, "100.0"},
      {1500.0, "1500.0"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {12.375, "12.375"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {0.00000015, "1.5e-7"},
      {2.5e100, "2.5e+100"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.5, "-3.5"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(Write, StringEscapes) {
  EXPECT_EQ(write(Value("a\"b\\c")), R"("a\"b\\c")");
  EXPECT_EQ(write(Value("\b\t\n\f\r")), R"("\b\t\n\f\r")");
  EXPECT_EQ(write(Value(std::string("\x1f\x01\0", 3))), R"("\u001f\u0001\u0000")");
  EXPECT_EQ(write(Value("a/b\x7f\xc3\xa9")), "\"a/b\x7f\xc3\xa9\"");
}

TEST(Write, ObjectKeysSortedByByteAndCompact) {
  Value v;
  v["b"] = 1;
  v["a"] = Array{Value(true), Value(nullptr), Value(-2), Value(2.0)};
  v["B"] = Object{};
  v["c"] = Array{};
  EXPECT_EQ(write(v), R"({"B":{},"a":[true,null,-2,2.0],"b":1,"c":[]})");
}

TEST(Write, Times) {
  using namespace std::chrono;
  auto base = sys_days{year{2026} / 9 / 25} + hours{8} + minutes{30};
  EXPECT_EQ(format_time(base), "2026-09-25T08:30:00Z");
  EXPECT_EQ(format_time(base + milliseconds{250}), "2026-09-25T08:30:00.250Z");
  EXPECT_EQ(format_time(base + microseconds{125}), "2026-09-25T08:30:00.000125Z");
  EXPECT_EQ(format_time(base + nanoseconds{7}), "2026-09-25T08:30:00.000000007Z");
  EXPECT_EQ(format_time(base + milliseconds{1500}), "2026-09-25T08:30:01.500Z");
}

TEST(Parse, RoundTripKeepsIntegerFloatDistinction) {
  auto v = parse(R"({"i":3,"f":3.0,"n":-5,"big":18446744073709551615,"neg0":-0,"s":"x\u00e9"})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE(v->find("i")->is_integer());
  EXPECT_TRUE(v->find("f")->is_float());
  EXPECT_NE(*v->find("i"), *v->find("f"));
  EXPECT_EQ(v->find("n")->as_i64(), -5);
  EXPECT_EQ(v->find("big")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v->find("neg0")->is_float());
  EXPECT_TRUE(std::signbit(*v->find("neg0")->as_f64()));
  EXPECT_EQ(write(*v), R"({"big":18446744073709551615,"f":3.0,"i":3,"n":-5,"neg0":-0.0,"s":"x)"
                       "\xc3\xa9\"}");
}

}  // namespace
}  // namespace corvantis::json
