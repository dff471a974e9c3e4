#include "devices/metric_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "devices/device.hpp"
#include "json/write.hpp"

namespace corvantis::devices {
namespace metric_value_test {

MetricValue row_table(std::vector<MetricTableRow> rows) { return MetricValue{std::move(rows)}; }

TEST(MetricValueForms, ReadsEachTextAsTheFirstAlternativeThatTakesIt) {
  struct Case {
    std::string_view text;
    MetricValue expected;
  };
  const Case cases[] = {
      {"9223372036854775807", MetricValue{std::int64_t{9223372036854775807}}},
      {"-9223372036854775808", MetricValue{std::numeric_limits<std::int64_t>::min()}},
      {"9223372036854775808", MetricValue{9223372036854775808.0}},
      {"-9223372036854775809", MetricValue{-9223372036854775809.0}},
      {"1", MetricValue{std::int64_t{1}}},
      {"0", MetricValue{std::int64_t{0}}},
      {"1.0", MetricValue{1.0}},
      {"1e2", MetricValue{100.0}},
      {"\"true\"", MetricValue{std::string("true")}},
      {"true", MetricValue{true}},
      {"[]", row_table({})},
      {" 5 \n", MetricValue{std::int64_t{5}}},
      // A row may be an object with extra keys or a two-element array; fields nest tables.
      {R"([{"index":"1","fields":{"b":2,"a":"x"},"extra":null},["2",{"t":[["9",{}]]}]])",
       row_table({MetricTableRow{"1", {{"a", MetricValue{std::string("x")}}, {"b", MetricValue{std::int64_t{2}}}}},
                  MetricTableRow{"2", {{"t", row_table({MetricTableRow{"9", {}}})}}}})},
  };
  for (const auto& c : cases) {
    auto read = read_metric_value_text(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
    EXPECT_EQ(read->value.index(), c.expected.value.index()) << c.text;
  }
  // -0 is the negative-zero Float, never the integer 0.
  auto minus_zero = read_metric_value_text("-0");
  ASSERT_TRUE(minus_zero);
  ASSERT_TRUE(std::holds_alternative<double>(minus_zero->value));
  EXPECT_TRUE(std::signbit(std::get<double>(minus_zero->value)));
}

TEST(MetricValueForms, RefusesWithOneMessageWhateverIsWrong) {
  for (std::string_view text : {"null", "{}", R"([{"index":"1"}])", R"([{"fields":{}}])",
                                R"([{"index":"1","fields":{"a":null}}])", R"([["1",{}],["2"]])", "[1]"}) {
    auto read = read_metric_value_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), kMetricValueMismatch) << text;
  }
  // Text after the value and malformed text carry the JSON reader's own message.
  auto trailing = read_metric_value_text("1 2");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().find("trailing characters"), std::string::npos) << trailing.error();
}

// The stored text is written straight from the value, byte for byte what the JSON value's
// writer gives (a row's keys in the object's order; non-finite floats as null).
TEST(MetricValueForms, StoredTextIsTheJsonValuesText) {
  const MetricValue nested = row_table({MetricTableRow{"9", {{"z", MetricValue{std::string("\t\"")}}}}});
  const MetricValue values[] = {
      MetricValue{std::int64_t{-7}}, MetricValue{0.1}, MetricValue{-0.0}, MetricValue{1e300 * 1e300},
      MetricValue{std::numeric_limits<double>::quiet_NaN()}, MetricValue{std::string("\x01\xc3\xa9")},
      MetricValue{true}, row_table({}),
      row_table({MetricTableRow{"1.3", {{"b", MetricValue{2.5}}, {"a", nested}, {"", MetricValue{false}}}},
                 MetricTableRow{"", {}}})};
  for (const auto& v : values) EXPECT_EQ(metric_value_to_json_value_text(v), json::write(metric_value_to_json(v)));
}

// The one-pass reader of stored texts: for every text it takes, exactly what the reader of whole
// JSON values answers (same alternative, same bits); every form the writers give is taken.
TEST(MetricValueForms, OnePassReaderAgreesWithTheWholeValueReader) {
  const MetricValue table = row_table(
      {MetricTableRow{"1.2", {{"a", MetricValue{std::string("x\u00e9\"")}}, {"b", MetricValue{-0.0}}}},
       MetricTableRow{"2", {{"n", row_table({MetricTableRow{"9", {{"z", MetricValue{true}}}}})}}}});
  const std::vector<MetricValue> written = {MetricValue{std::int64_t{-3}}, MetricValue{1e16}, MetricValue{-0.0},
                                            MetricValue{std::string("caf\xc3\xa9")}, MetricValue{false}, table,
                                            row_table({})};
  for (const auto& v : written) {
    // Both writers' texts: the compact one ("index" first) and the JSON value's (keys sorted).
    for (const auto& text : {metric_value_to_json_text(v), json::write(metric_value_to_json(v))}) {
      const auto read = read_written_metric_value(text);
      ASSERT_TRUE(read) << text;
      EXPECT_EQ(*read, v) << text;
      EXPECT_EQ(read->value.index(), v.value.index()) << text;
    }
  }
  const std::string_view others[] = {
      // Taken: any number, white space, escapes.
      "18446744073709551615", "-0", "1E400", " [ { \"fields\" : { } , \"index\" : \"\\u0041\" } ] ",
      // Not taken, each judged by the whole-value reader: another row shape, a repeated or
      // unordered name, an extra key, null, objects, bad syntax, trailing text, deep nesting.
      R"([["1",{}]])", R"([{"index":"1","fields":{"b":1,"a":2}}])", R"([{"index":"1","fields":{"a":1,"a":2}}])",
      R"([{"index":"1","index":"2","fields":{}}])", R"([{"index":"1","fields":{},"x":0}])",
      R"([{"index":1,"fields":{}}])", R"([{"fields":{}}])", "null", "{}", "[1]", "[", "01", "1 2", "tru",
      "\"\\x\""};
  for (const std::string_view text : others) {
    const auto read = read_written_metric_value(text);
    const auto parsed = json::parse(text);
    const auto whole = parsed ? read_metric_value(*parsed) : std::unexpected(parsed.error().to_string());
    if (read) {
      ASSERT_TRUE(whole) << text;
      EXPECT_EQ(*read, *whole) << text;
      EXPECT_EQ(read->value.index(), whole->value.index()) << text;
      if (const auto* f = std::get_if<double>(&read->value)) {
        EXPECT_EQ(std::signbit(*f), std::signbit(std::get<double>(whole->value))) << text;
      }
    }
    // Whichever reader answers, the public one answers as the whole-value reader always did.
    const auto answered = read_metric_value_text(text);
    ASSERT_EQ(answered.has_value(), whole.has_value()) << text;
    if (whole) EXPECT_EQ(*answered, *whole) << text;
    else EXPECT_EQ(answered.error(), whole.error()) << text;
  }
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"([{"index":"1","fields":{"t":)";
  EXPECT_FALSE(read_written_metric_value(deep + "1"));
}

TEST(MetricValueForms, WritesByTheFloatRuleAndReadsBackExactly) {
  struct Case {
    MetricValue value;
    std::string_view text;
  };
  const Case cases[] = {
      {MetricValue{3.0}, "3.0"},
      {MetricValue{std::int64_t{3}}, "3"},
      {MetricValue{1e15}, "1000000000000000.0"},
      {MetricValue{1e16}, "1e+16"},
      {MetricValue{0.0000015}, "1.5e-6"},
      {MetricValue{0.00001}, "0.00001"},
      {MetricValue{-0.0}, "-0.0"},
      {MetricValue{0.1 + 0.2}, "0.30000000000000004"},
      {MetricValue{std::string("q\"\\\x01/\x7f\xc3\xa9")}, "\"q\\\"\\\\\\u0001/\x7f\xc3\xa9\""},
      {row_table({MetricTableRow{"7", {{"b", MetricValue{false}}, {"B", MetricValue{1.5}}}}}),
       R"([{"index":"7","fields":{"B":1.5,"b":false}}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metric_value_to_json_text(c.value), c.text);
    // The in-memory form writes the same numbers, and both read back as the value.
    auto back = read_metric_value(metric_value_to_json(c.value));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value) << c.text;
    auto back_text = read_metric_value_text(c.text);
    ASSERT_TRUE(back_text);
    EXPECT_EQ(*back_text, c.value) << c.text;
  }
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(metric_value_to_json_text(MetricValue{d}), "null");
    EXPECT_TRUE(metric_value_to_json(MetricValue{d}).is_null());
  }
}

TEST(MetricValueForms, PollOutcomesAreExternallyTagged) {
  auto parse = [](std::string_view t) { return *json::parse(t); };
  auto ok = read_metric_poll_outcome(parse(R"({"Ok":5})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, MetricPollOutcome{MetricValue{std::int64_t{5}}});
  auto err = read_metric_poll_outcome(parse(R"({"Err":"timeout"})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, MetricPollOutcome{PollFailure{"timeout"}});
  for (std::string_view bad : {R"({"Ok":1,"Err":"x"})", "{}", R"({"Fine":1})", R"("Ok")", R"({"Ok":null})", "5"})
    EXPECT_FALSE(read_metric_poll_outcome(parse(bad))) << bad;
  auto other = read_metric_poll_outcome(parse(R"({"Fine":1})"));
  EXPECT_NE(other.error().find("`Ok` or `Err`"), std::string::npos);

  std::optional<OutcomeMap> map = OutcomeMap{{"b", PollFailure{"down"}}, {"a", MetricValue{2.0}}};
  EXPECT_EQ(json::write(outcome_map_to_json(map)), R"({"a":{"Ok":2.0},"b":{"Err":"down"}})");
  EXPECT_EQ(read_outcome_map(outcome_map_to_json(map)).value(), map);
  EXPECT_TRUE(outcome_map_to_json(std::nullopt).is_null());
  EXPECT_EQ(read_outcome_map(json::Value()).value(), std::nullopt);
}

TEST(MetricValueForms, BodyReaderTakesTheUntaggedValue) {
  auto read = json::from_text<std::map<std::string, MetricValue>>(R"({"a":3.0,"b":[["1",{}]]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("a"), MetricValue{3.0});
  auto bad = json::from_text<std::map<std::string, MetricValue>>(R"({"a":null})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "a: data did not match any variant of untagged enum MetricValue at line 1 column 10");
}

}  // namespace metric_value_test
}  // namespace corvantis::devices
