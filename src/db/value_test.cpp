/*
 * Checks the value layer in memory, without a database: timestamp texts in both directions, typed
 * reads from a row, the row's value list and statement parameters. Rows are built by hand from the
 * forms a backend may store, then read through the same typed get that callers use. The list tests
 * concentrate on ownership after copies and moves, the statement test on what binding keeps or
 * refuses.
 */
#include <gtest/gtest.h>

#include "db/sql.hpp"

namespace corvantis::db {
namespace value_test {

TEST(Timestamp, FormatIsFixedWidthUtcWithMicroseconds) {
  using namespace std::chrono;
  // The fraction is 123456789 ns, and the text must show .123456: the last three digits are cut,
  // not rounded up to .123457.
  auto t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 123456789ns;
  EXPECT_EQ(format_timestamp(time_point_cast<Timestamp::duration>(t)), "2026-01-02 03:04:05.123456+00:00");
  EXPECT_EQ(format_timestamp(time_point_cast<Timestamp::duration>(sys_days{1970y / 1 / 1})),
            "1970-01-01 00:00:00.000000+00:00");
  // Every field at its widest and its narrowest, and a time before 1970 (cut towards the past).
  EXPECT_EQ(format_timestamp(time_point_cast<Timestamp::duration>(sys_days{2199y / 12 / 31} + 23h + 59min + 59s +
                                                                  999999us)),
            "2199-12-31 23:59:59.999999+00:00");
  // This time lies 1 ns before the epoch. Cutting towards zero would print 1970-01-01
  // 00:00:00.000000, so the expected text pins the cut towards the past.
  EXPECT_EQ(format_timestamp(time_point_cast<Timestamp::duration>(sys_days{1969y / 12 / 31} + 23h + 59min + 59s +
                                                                  999999999ns)),
            "1969-12-31 23:59:59.999999+00:00");
  EXPECT_EQ(format_timestamp(time_point_cast<Timestamp::duration>(sys_days{1700y / 3 / 1} + 7us)),
            "1700-03-01 00:00:00.000007+00:00");
}

TEST(Timestamp, ParsesTheFormsBackendsWrite) {
  using namespace std::chrono;
  const auto base = time_point_cast<Timestamp::duration>(sys_days{2026y / 1 / 2} + 3h + 4min + 5s);
  // The first two cases have no numeric offset and mean UTC. In the last two the offset is undone:
  // 05:04:05 minus two hours and 01:34:05 plus an hour and a half are both 03:04:05.
  struct Case {
    const char* text;
    Timestamp want;
  } cases[] = {
      {"2026-01-02 03:04:05", base},
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02 03:04:05.25+00", base + 250ms},
      {"2026-01-02 03:04:05.000001+00:00", base + 1us},
      {"2026-01-02 05:04:05+02:00", base},
      {"2026-01-02 01:34:05-01:30", base},
  };
  for (const auto& c : cases) {
    auto got = parse_timestamp(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Each text fails at a different check: no year, no time after the date, a month outside the
  // calendar, characters after the seconds, and a dot without digits.
  for (const char* bad : {"", "2026-01-02", "2026-13-02 00:00:00", "2026-01-02 03:04:05 junk",
                          "2026-01-02 03:04:05."}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

TEST(Row, TypedReadsConvertStoredFormsAndNameTheColumnOnFailure) {
  // The names stand in the same order as the values given to the row below; the row finds a column
  // by its position in this list.
  auto names = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"flag", "id", "at", "doc", "n", "gone"});
  Uuid u{};
  for (int i = 0; i < 16; ++i) u.data[i] = static_cast<std::uint8_t>(i);
  // None of the first five values has the type it is read as below: an integer is read as bool, 16
  // bytes as an id, and texts as a time, JSON and an integer.
  Row row(names, {std::int64_t{1}, Bytes(u.begin(), u.end()), std::string("2026-01-02 03:04:05.5+00:00"),
                  std::string("{\"a\":3.0}"), std::string("42"), Null{}});
  EXPECT_TRUE(row.get<bool>("flag"));
  EXPECT_EQ(row.get<Uuid>("id"), u);
  EXPECT_EQ(format_timestamp(row.get<Timestamp>("at")), "2026-01-02 03:04:05.500000+00:00");
  // The 3.0 must come back as written; parsing and printing the document again could change it to
  // 3.
  EXPECT_EQ(row.get<Json>("doc").text, "{\"a\":3.0}");
  EXPECT_EQ(row.get<std::int64_t>("n"), 42);  // DECIMAL results arrive as text
  EXPECT_EQ(row.get<std::optional<std::string>>("gone"), std::nullopt);

  try {
    row.get<std::string>("gone");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("\"gone\""), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("unexpected null"), std::string::npos) << e.message();
  }
  // Three ways to fail: a text that is no id, a name without a column, and an index past the six
  // values. The explicit size_t selects the read by index.
  EXPECT_THROW(row.get<Uuid>("doc"), Error);
  EXPECT_THROW(row.get<bool>("missing"), Error);
  EXPECT_THROW(row.get<std::int32_t>(std::size_t{9}), Error);
}

// A row's values are kept partly in place and partly behind a pointer: copies must not share
// the part behind it, and a list moved from must read as empty and fill again from its start.
TEST(RowValues, CopiesAreDeepAndAListMovedFromIsEmptyAndRefillable) {
  // Forty characters exceed the in-object buffer of the common std::string implementations, so
  // each text owns heap memory, and a shallow copy would show up as shared or twice freed memory.
  auto text = [](std::size_t i) { return std::string(40, static_cast<char>('a' + i)); };
  auto contents = [](const Row::Values& v) {
    std::vector<Value> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
  };
  for (std::size_t n : {0u, 1u, 3u}) {
    Row::Values v;
    std::vector<Value> want;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string t = text(i);
      v.emplace_back(t);
      want.emplace_back(t);
    }

    // Growing the copy must leave the source as it was, which is compared right after.
    Row::Values copy(v);
    copy.emplace_back(std::string("extra"));
    EXPECT_EQ(contents(v), want) << n << " values";
    Row::Values assigned;
    assigned.emplace_back(std::string("old"));
    assigned = v;
    // Assigns the list to itself through a reference; an assignment that cleared its target first
    // would lose the values here.
    const Row::Values& same = assigned;
    assigned = same;
    EXPECT_EQ(contents(assigned), want) << n << " values";

    Row::Values moved(std::move(v));
    EXPECT_EQ(contents(moved), want) << n << " values";
    // A moved-from standard type is merely valid; this list promises more, namely size 0, and the
    // next append must land at index 0.
    EXPECT_EQ(v.size(), 0u) << n << " values";
    v.emplace_back(std::string("again"));
    EXPECT_EQ(contents(v), std::vector<Value>{std::string("again")}) << n << " values";

    Row::Values target;
    target.emplace_back(std::string("old"));
    // The target already holds a value, which must be replaced and not kept in front of the moved
    // ones.
    target = std::move(moved);
    EXPECT_EQ(contents(target), want) << n << " values";
    EXPECT_EQ(moved.size(), 0u) << n << " values";
  }
}

TEST(Statement, OptionalBindsATypedNullAndHugeUnsignedIsRefused) {
  Statement s("SELECT ?, ?, ?");
  s.bind(std::optional<Timestamp>{}).bind(std::optional<std::int64_t>{7}).bind("x");
  ASSERT_EQ(s.params().size(), 3u);
  // The null keeps the kind of the empty optional, so the parameter's type is still known although
  // it has no value.
  EXPECT_EQ(std::get<Null>(s.params()[0]).kind, ValueKind::Timestamp);
  EXPECT_EQ(std::get<std::int64_t>(s.params()[1]), 7);
  EXPECT_EQ(std::get<std::string>(s.params()[2]), "x");
  // 2^63 is one more than the largest signed 64-bit integer; binding must throw instead of
  // wrapping to a negative number.
  EXPECT_THROW(Statement("SELECT ?").bind(std::uint64_t{1} << 63), Error);
}

}  // namespace value_test
}  // namespace corvantis::db
