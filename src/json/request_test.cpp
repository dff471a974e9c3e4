/*
 * Tests the content type check, the body and query readers and the path parameter readers, mostly
 * by comparing whole rejections, so both the status and the exact message are pinned. Two small
 * records with Binding specializations stand in for request types. Several inputs contain more
 * than one fault or sit on a limit, which fixes the order of the checks and the exact boundary.
 */
#include <gtest/gtest.h>

#include "json/body.hpp"
#include "json/path_params.hpp"
#include "json/query.hpp"

namespace corvantis::json::request_records {
struct Login {
  std::string username;
  std::string password;
};
// One optional field for each kind of query value under test, so a query may give just the field a
// case is about.
struct Jobs {
  std::optional<std::string> state;
  std::optional<std::string> search;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<bool> enabled;
  std::optional<boost::uuids::uuid> device_id;
  std::optional<TimePoint> since;
};
}  // namespace corvantis::json::request_records

namespace corvantis::json {
// The specialization has to be declared before the tests first use the reader for this record.
template <>
struct Binding<request_records::Login> {
  // This name, not the C++ type name, appears in messages such as "expected struct LoginRequest".
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{required("username", &request_records::Login::username),
                                            required("password", &request_records::Login::password)};
};
template <>
struct Binding<request_records::Jobs> {
  static constexpr std::string_view name = "JobsQuery";
  static constexpr auto fields = std::tuple{
      optional("state", &request_records::Jobs::state),     optional("search", &request_records::Jobs::search),
      optional("page", &request_records::Jobs::page),       optional("page_size", &request_records::Jobs::page_size),
      optional("enabled", &request_records::Jobs::enabled), optional("device_id", &request_records::Jobs::device_id),
      optional("since", &request_records::Jobs::since)};
};

namespace request_test {
using namespace request_records;

TEST(Body, ContentTypes) {
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                         "application/vnd.example+json", "application/problem+json"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  // Covers a wrong type, a wrong subtype, a longer subtype, a control character, an empty text, a
  // missing subtype and a parameter without a value.
  for (const char* bad : {"text/plain", "text/json", "application/jsonx", "application/json\x01", "",
                          "application/", "application/json; charset"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
  EXPECT_FALSE(is_json_content_type(std::nullopt));
}

TEST(Body, RejectionsInOrder) {
  const std::string login = R"({"username":"a","password":"b"})";
  EXPECT_EQ(read_json_body<Login>("text/plain", login).error(),
            (Rejection{415, "Expected request with `Content-Type: application/json`"}));
  // The body is broken too, so 415 shows that the content type is judged before parsing.
  EXPECT_EQ(read_json_body<Login>(std::nullopt, "{").error().status, 415);
  EXPECT_EQ(read_json_body<Login>("application/json", "").error(),
            (Rejection{400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"}));
  // A bare 5 is valid JSON but not a record, hence 422 instead of 400.
  EXPECT_EQ(read_json_body<Login>("application/json", "5").error(),
            (Rejection{422, "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
                            "expected struct LoginRequest at line 1 column 1"}));
  // Reading stops after the first complete value; what follows it is not looked at.
  EXPECT_TRUE(read_json_body<Login>("application/json", login + " }{ garbage"));

  // Exactly the limit is read; one byte more is refused before any parsing.
  std::string padded = login + std::string(kBodyLimit - login.size(), ' ');
  EXPECT_TRUE(read_json_body<Login>("application/json", padded));
  padded.push_back(' ');
  EXPECT_EQ(read_json_body<Login>("application/json", padded).error(),
            (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
}

TEST(Query, ValuesAndFailures) {
  // An empty error means the query must be read successfully.
  struct Case {
    const char* query;
    const char* error;
  };
  // Values are tested after form decoding: "%2B2" becomes "+2" and reads as 2. In a date, a plus
  // between day and hour becomes the space accepted as separator, but a plus before the offset
  // becomes a space where a zone is required, and fails.
  const Case cases[] = {
      {"page=%2B2&page_size=4294967295&extra=1&search=a+b%21", ""},
      {"page=", "cannot parse integer from empty string"},
      {"page=-1", "invalid digit found in string"},
      {"page=%2B", "invalid digit found in string"},
      {"page=+2", "invalid digit found in string"},  // a bare plus is a space
      {"page=1.5", "invalid digit found in string"},
      {"page=4294967296", "number too large to fit in target type"},
      {"page=1&page=2", "duplicate field `page`"},
      {"enabled=TRUE", "provided string was not `true` or `false`"},
      {"enabled=1", "provided string was not `true` or `false`"},
      {"device_id=xyz", "UUID parsing failed: invalid character: found `x` at 1"},
      {"since=2026-09-25+08:30:00Z", ""},
      {"since=2026-09-25T11:30:00%2B03:00", ""},
      {"since=2026-09-25T11:30:00+03:00", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = from_query<Jobs>(c.query);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.query;
  }
  auto q = from_query<Jobs>("page=%2B2&search=a+b%21&since=2026-09-25T11:30:00%2B03:00");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->page, 2u);
  EXPECT_EQ(q->search, "a b!");
  // A field absent from the query stays empty.
  EXPECT_FALSE(q->state);
  // 11:30 at offset +03:00 is 08:30 UTC.
  EXPECT_EQ(q->since, parse_rfc3339("2026-09-25T08:30:00Z").value());
  // A bound the date reader accepts beyond what the clock holds is the clock's end or start.
  EXPECT_EQ(from_query<Jobs>("since=2999-01-01T00:00:00Z")->since, TimePoint::max());
  EXPECT_EQ(from_query<Jobs>("since=1000-01-01T00:00:00%2B01:00")->since, TimePoint::min());
  // 2999 is not a leap year, so the date fails the calendar check before it could be moved to the
  // clock's end.
  EXPECT_EQ(from_query<Jobs>("since=2999-02-29T00:00:00Z").error(), "input is out of range");
  // read_query wraps the plain message of from_query in a 400 rejection.
  EXPECT_EQ(read_query<Jobs>("page=x").error(),
            (Rejection{400, "Failed to deserialize query string: invalid digit found in string"}));
}

TEST(PathParams, PositionalAndNamed) {
  using P = std::pair<std::string, std::string>;
  const ParamKind diff[] = {ParamKind::uuid, ParamKind::i64, ParamKind::i64};
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The braced upper-case UUID and the leading plus are accepted spellings, and must give the same
  // values as the plain ones.
  std::vector<P> ok = {{"id", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"}, {"left", "12"}, {"right", "+13"}};
  auto r = read_path_positional(ok, diff);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<boost::uuids::uuid>((*r)[0]), *parse_uuid(id));
  EXPECT_EQ(std::get<std::int64_t>((*r)[2]), 13);

  // The index in the message counts from zero, so the third parameter is index 2.
  std::vector<P> bad = {{"id", id}, {"left", "12"}, {"right", "13x"}};
  EXPECT_EQ(read_path_positional(bad, diff).error(),
            (Rejection{400, "Invalid URL: Cannot parse value at index 2 with value `13x` to a `i64`"}));
  std::vector<P> two = {{"id", id}, {"left", "12"}};
  EXPECT_EQ(read_path_positional(two, diff).error(),
            (Rejection{500, "Wrong number of path arguments for `Path`. Expected 3 but got 2"}));
  // One digit short. The test compares only the prefix, leaving the detailed reason open.
  std::vector<P> short_id = {{"id", id.substr(1)}, {"left", "1"}, {"right", "2"}};
  EXPECT_TRUE(read_path_positional(short_id, diff).error().text.starts_with("Invalid URL: UUID parsing failed: "));
  // The byte is no integer either; the UTF-8 message shows which check runs first.
  std::vector<P> not_utf8 = {{"id", id}, {"left", "1"}, {"right", "\xff"}};
  EXPECT_EQ(read_path_positional(not_utf8, diff).error(), (Rejection{400, "Invalid URL: Invalid UTF-8 in `right`"}));

  const std::pair<std::string_view, ParamKind> job[] = {{"kind", ParamKind::text}, {"id", ParamKind::i64}};
  // This is 2^63, one more than an int64 holds.
  std::vector<P> over = {{"kind", "discovery"}, {"id", "9223372036854775808"}};
  EXPECT_EQ(read_path_named(over, job).error(),
            (Rejection{400, "Invalid URL: Cannot parse `id` with value `9223372036854775808` to a `i64`"}));
  // The route order is the reverse of the field order, yet the results below come in field order.
  std::vector<P> neg = {{"id", "-5"}, {"kind", "a b"}};
  auto n = read_path_named(neg, job);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<std::string>((*n)[0]), "a b");
  EXPECT_EQ(std::get<std::int64_t>((*n)[1]), -5);
  // The lowest value has a magnitude that the positive range lacks.
  EXPECT_EQ(parse_i64_text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

}  // namespace request_test
}  // namespace corvantis::json
