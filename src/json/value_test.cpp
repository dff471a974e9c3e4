/*
 * Pins the exact text the JSON writer produces and the values, messages and positions the parser
 * reports. Most cases compare whole strings, so a changed word, column or float form shows up as a
 * failure. Some cases parse and then write again, which checks that both sides agree on number
 * kinds, key order and escapes.
 */
#include "json/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace corvantis::json {
namespace value_test {

TEST(Write, FloatForms) {
  struct Case {
    double v;
    const char* text;
  };
  // 1e15 and 1e16, like 0.00001 and 0.000001, sit on either side of the switch between plain and
  // exponent form. Whole numbers keep ".0" so that they read back as floats, and the values JSON
  // cannot express become null.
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
  // The length is passed explicitly because the text ends in a NUL byte, which the const char*
  // constructor would take as the terminator.
  EXPECT_EQ(write(Value(std::string("\x1f\x01\0", 3))), R"("\u001f\u0001\u0000")");
  // The slash, 0x7f and the two UTF-8 bytes of a non-ASCII letter must come out unchanged.
  EXPECT_EQ(write(Value("a/b\x7f\xc3\xa9")), "\"a/b\x7f\xc3\xa9\"");
}

// Plain text is skipped several bytes at a time, so every byte that needs escaping is tried at
// every offset of a long text, beside neighbours that look close to it (0x20, 0x7f, 0x80, 0xff).
TEST(Write, StringEscapesAtEveryOffset) {
  // A plain byte-by-byte escaper, kept apart from the writer's word-at-a-time search so that the
  // two can be compared.
  const auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
    }
    return std::string(1, static_cast<char>(c));
  };
  // '!' and '#' surround the quote (0x22), and '[' and ']' surround the backslash (0x5c), so a
  // test that is off by one bit or one value would escape a filler byte.
  const std::string filler = "ab \x7f\x80\xff!#[]~0";
  for (unsigned special : {0x00u, 0x01u, 0x0au, 0x1fu, 0x22u, 0x5cu}) {
    // After the special byte the search resumes at at + 1, so each offset also shifts where the
    // following eight-byte words begin and how many bytes are left for the single-byte loop.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text, expected = "\"";
      for (std::size_t i = 0; i < 24; ++i) {
        const auto c = i == at ? static_cast<unsigned char>(special)
                               : static_cast<unsigned char>(filler[i % filler.size()]);
        text.push_back(static_cast<char>(c));
        expected += escaped(c);
      }
      expected += "\"";
      std::string out;
      write_string(out, text);
      EXPECT_EQ(out, expected) << "byte " << special << " at " << at;
    }
  }
}

TEST(Write, ObjectKeysSortedByByteAndCompact) {
  Value v;
  // The default value is null; this first subscript turns it into an object.
  v["b"] = 1;
  v["a"] = Array{Value(true), Value(nullptr), Value(-2), Value(2.0)};
  // 'B' is 0x42 and 'a' is 0x61, so the upper-case key comes first although it was added later.
  v["B"] = Object{};
  v["c"] = Array{};
  EXPECT_EQ(write(v), R"({"B":{},"a":[true,null,-2,2.0],"b":1,"c":[]})");
}

TEST(Write, Times) {
  using namespace std::chrono;
  auto base = sys_days{year{2026} / 9 / 25} + hours{8} + minutes{30};
  EXPECT_EQ(format_time(base), "2026-09-25T08:30:00Z");
  // The fraction takes three, six or nine digits, the fewest of these that lose nothing: 125
  // microseconds need six, 7 nanoseconds need nine.
  EXPECT_EQ(format_time(base + milliseconds{250}), "2026-09-25T08:30:00.250Z");
  EXPECT_EQ(format_time(base + microseconds{125}), "2026-09-25T08:30:00.000125Z");
  EXPECT_EQ(format_time(base + nanoseconds{7}), "2026-09-25T08:30:00.000000007Z");
  EXPECT_EQ(format_time(base + milliseconds{1500}), "2026-09-25T08:30:01.500Z");
  // A time before 1970 must fall back to the previous day with a positive fraction, not show a
  // negative one.
  EXPECT_EQ(format_time(sys_days{year{1970} / 1 / 1} - milliseconds{500}), "1969-12-31T23:59:59.500Z");
}

TEST(Parse, RoundTripKeepsIntegerFloatDistinction) {
  auto v = parse(R"({"i":3,"f":3.0,"n":-5,"big":18446744073709551615,"neg0":-0,"s":"x\u00e9"})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE(v->find("i")->is_integer());
  EXPECT_TRUE(v->find("f")->is_float());
  // The two differ because the variant compares its alternative before its content: 3 is held as
  // unsigned, 3.0 as double.
  EXPECT_NE(*v->find("i"), *v->find("f"));
  EXPECT_EQ(v->find("n")->as_i64(), -5);
  EXPECT_EQ(v->find("big")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  // An integer zero has no sign, so "-0" has to become a float to be written back as "-0.0".
  EXPECT_TRUE(v->find("neg0")->is_float());
  // Tested with signbit because -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(*v->find("neg0")->as_f64()));
  EXPECT_EQ(write(*v), R"({"big":18446744073709551615,"f":3.0,"i":3,"n":-5,"neg0":-0.0,"s":"x)"
                       "\xc3\xa9\"}");
}

}  // namespace value_test
}  // namespace corvantis::json

namespace corvantis::json {
namespace value_test {

TEST(Parse, SyntaxErrorTextsAndPositions) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Lines count from 1, and a column is the number of bytes consumed on its line, so empty input
  // fails at column 0 and "[1,]" at column 4, on the bracket. Input that ends early reports the
  // last byte read. An empty error text marks a case that must parse: 127 nested arrays fit the
  // default budget of 128, while the 128th opening bracket is refused.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b"})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\uZZZZ")", "invalid escape at line 1 column 7"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {std::string(127, '[') + std::string(127, ']'), ""},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // A successful parse is mapped to an empty string, so one comparison serves both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.text;
  }
  // The category separates malformed text from text that merely stops too soon: "[1" could still
  // become valid with more input.
  EXPECT_EQ(parse("[1 2]").error().category, ReadError::Category::syntax);
  EXPECT_EQ(parse("[1").error().category, ReadError::Category::eof);
}

TEST(Parse, NumberKinds) {
  // value() throws when the parse failed, which fails the test instead of reading a missing value.
  auto num = [](const char* t) { return parse(t).value(); };
  EXPECT_EQ(num("18446744073709551615").as_u64(), UINT64_MAX);
  // One above the largest uint64, so the number falls back to a float; the same happens below one
  // step under INT64_MIN.
  EXPECT_TRUE(num("18446744073709551616").is_float());
  EXPECT_EQ(num("-9223372036854775808").as_i64(), INT64_MIN);
  EXPECT_TRUE(num("-9223372036854775809").is_float());
  EXPECT_TRUE(num("1e2").is_float());
  // Underflow is accepted and gives zero, whereas the overflow of 1e400 is an error.
  EXPECT_EQ(num("1e-400"), Value(0.0));
  EXPECT_EQ(num("5"), Value(5));
  EXPECT_EQ(num("-5"), Value(std::int64_t{-5}));
  EXPECT_EQ(num("2.5e-3").as_f64(), 0.0025);
  // Duplicate keys in a free value keep the last one.
  EXPECT_EQ(write(parse(R"({"b":1,"a":2,"b":3})").value()), R"({"a":2,"b":3})");
  // Request bodies leave what follows the first value unexamined.
  EXPECT_TRUE(parse("{} }}", ParseOptions{128, true}));
}

}  // namespace value_test
}  // namespace corvantis::json

namespace corvantis::json {
namespace value_test {

TEST(Write, ObjectWriterKeepsCallOrder) {
  std::string out;
  {
    ObjectWriter w(out);
    // "z" stays before "a": this writer streams fields in call order and does not sort, unlike a
    // Value. An empty optional is written as null.
    w.field("z", 1LL).field("a", std::uint16_t{2}).field("t", true).field("n", std::optional<std::int64_t>{});
    w.field("f", 2.0).field("s", "x\ny");
  }
  EXPECT_EQ(out, R"({"z":1,"a":2,"t":true,"n":null,"f":2.0,"s":"x\ny"})");
  // Keys added to an object an enclosing writer opened.
  std::string inner = "{\"id\":1";
  {
    ObjectWriter more(inner, ObjectWriter::Continue{}, true);
    more.field("name", "r");
  }
  // In Continue mode the writer adds the comma before "name" but no closing brace, so the code
  // that opened the object must close it.
  inner += "}";
  EXPECT_EQ(inner, R"({"id":1,"name":"r"})");
}

}  // namespace value_test
}  // namespace corvantis::json
