// The typed row reader: column checks before any row is decoded, by name and in order, nulls
// in required columns, text that is not UTF-8, results without rows or with more pages.
#include "cql/row_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

namespace corvantis::cql {
namespace row_reader_test {

// Mixes required members with optional ones, so both branches of the null handling in decode_each
// are compiled and run. Int and Blob are the two kinds it does not cover.
struct Sample {
  boost::uuids::uuid id{};
  std::string name;
  std::optional<std::string> note;
  Timestamp at{};
  std::optional<bool> flag;
  std::int64_t size = 0;
};

}  // namespace row_reader_test

// An explicit specialisation must stand in a namespace that encloses the primary template, which
// is why the test namespace is closed before it and reopened after it.
template <>
struct RowDescription<row_reader_test::Sample> {
  static constexpr std::string_view name = "Sample";
  // This order is what InOrder demands and what the missing-columns message follows.
  // in_field_order below must list the same columns in the same order.
  static constexpr auto fields =
      std::tuple{column("id", &row_reader_test::Sample::id),     column("name", &row_reader_test::Sample::name),
                 column("note", &row_reader_test::Sample::note), column("at", &row_reader_test::Sample::at),
                 column("flag", &row_reader_test::Sample::flag), column("size", &row_reader_test::Sample::size)};
};

namespace row_reader_test {

DataType type(TypeId id) { return DataType{id, {}, {}}; }

ColumnSpec spec(std::string name, TypeId id) { return ColumnSpec{"ks", "tbl", std::move(name), type(id)}; }

const boost::uuids::uuid kId = boost::uuids::string_generator()("0b7f3c2e-4a51-4a8e-9d43-2f9e1b6c7d80");
const Timestamp kAt{std::chrono::milliseconds(1'700'000'000'123)};

// The cases below edit this list by position, so moving an entry changes which column they replace
// or drop.
std::vector<ColumnSpec> in_field_order() {
  return {spec("id", TypeId::Uuid),           spec("name", TypeId::Varchar), spec("note", TypeId::Varchar),
          spec("at", TypeId::Timestamp),      spec("flag", TypeId::Boolean), spec("size", TypeId::Bigint)};
}

// Takes the rows by value because decoding moves cells out of them. A read that unexpectedly
// succeeds returns "no error", so the comparison in the test fails with readable text.
std::string failure(Rows rows, ColumnMatch match) {
  try {
    (void)decode_rows<Sample>(rows, match);
  } catch (const corvantis::Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(RowReader, ByNamePairsColumnsInAnyOrderAndReadsNullAsAbsent) {
  Rows rows;
  // The exact reverse of the field order, so the match must yield {5, 4, 3, 2, 1, 0}. The note
  // column is ascii, which exercises the second type id accepted for text.
  rows.columns = {spec("size", TypeId::Bigint), spec("flag", TypeId::Boolean), spec("at", TypeId::Timestamp),
                  spec("note", TypeId::Ascii), spec("name", TypeId::Varchar), spec("id", TypeId::Uuid)};
  rows.rows = {{Value(std::int64_t{7}), Value{}, Value(kAt), Value("n"), Value("first"), Value(kId)},
               {Value(std::int64_t{-1}), Value(true), Value(kAt), Value{}, Value("second"), Value(kId)}};
  const auto out = decode_rows<Sample>(rows, ColumnMatch::ByName);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, kId);
  EXPECT_EQ(out[0].name, "first");
  EXPECT_EQ(out[0].note, "n");
  EXPECT_EQ(out[0].at, kAt);
  EXPECT_EQ(out[0].flag, std::nullopt);
  EXPECT_EQ(out[0].size, 7);
  EXPECT_EQ(out[1].note, std::nullopt);
  EXPECT_EQ(out[1].flag, true);
  EXPECT_EQ(out[1].size, -1);
}

TEST(RowReader, ColumnListIsCheckedBeforeAnyRow) {
  // Each case also carries a row whose required column is null: the column error must win.
  struct Case {
    std::string what;
    ColumnMatch match;
    std::vector<ColumnSpec> columns;
    std::string message;
  };
  auto with = [](std::vector<ColumnSpec> c, std::size_t i, ColumnSpec replacement) {
    c[i] = std::move(replacement);
    return c;
  };
  // The positions in drop refer to the original list, so removing one entry does not shift the
  // others.
  auto without = [](std::vector<ColumnSpec> c, std::initializer_list<std::size_t> drop) {
    std::vector<ColumnSpec> out;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) out.push_back(c[i]);
    }
    return out;
  };
  auto plus = [](std::vector<ColumnSpec> c, ColumnSpec extra) {
    c.push_back(std::move(extra));
    return c;
  };
  // The repeated case overwrites "note" with a second "name", so a column is missing as well; the
  // duplicate wins because it is found during the column loop, before missing names are gathered.
  // The missing case drops positions 4 and 1 in that order, yet the message lists "name" before
  // "flag", since it follows the fields.
  const std::vector<Case> cases = {
      {"unknown", ColumnMatch::ByName, plus(in_field_order(), spec("colour", TypeId::Varchar)),
       "cannot read Sample rows: unknown column \"colour\""},
      {"repeated", ColumnMatch::ByName, with(in_field_order(), 2, spec("name", TypeId::Varchar)),
       "cannot read Sample rows: column \"name\" appears twice"},
      {"mistyped", ColumnMatch::ByName, with(in_field_order(), 5, spec("size", TypeId::Int)),
       "cannot read Sample rows: column \"size\" is int, expected bigint"},
      {"text for uuid", ColumnMatch::ByName, with(in_field_order(), 0, spec("id", TypeId::Varchar)),
       "cannot read Sample rows: column \"id\" is text, expected uuid"},
      {"missing, in field order", ColumnMatch::ByName, without(in_field_order(), {4, 1}),
       "cannot read Sample rows: missing columns \"name\", \"flag\""},
      {"order", ColumnMatch::InOrder,
       [] {
         auto c = in_field_order();
         // Positions 1 and 2 now both disagree with the fields. The first mismatch ends the check,
         // and position 1 is printed as column 2.
         std::swap(c[1], c[2]);
         return c;
       }(),
       "cannot read Sample rows: column 2 is \"note\", expected \"name\""},
      {"too few", ColumnMatch::InOrder, without(in_field_order(), {5}), "cannot read Sample rows: 5 columns, expected 6"},
      {"too many", ColumnMatch::InOrder, plus(in_field_order(), spec("x", TypeId::Int)),
       "cannot read Sample rows: 7 columns, expected 6"},
      {"mistyped in order", ColumnMatch::InOrder, with(in_field_order(), 3, spec("at", TypeId::Bigint)),
       "cannot read Sample rows: column \"at\" is bigint, expected timestamp"},
  };
  for (const auto& c : cases) {
    Rows rows;
    rows.columns = c.columns;
    // Default-constructed values are null, one per column. Had decoding started first, the message
    // would be about a null "id" in row 1.
    rows.rows = {std::vector<Value>(c.columns.size())};
    EXPECT_EQ(failure(rows, c.match), c.message) << c.what;
  }
}

TEST(RowReader, ABadRowFailsTheWholeReadNamingItsColumn) {
  // The two nulls sit in note and flag, both optional, so this row decodes and a failure can come
  // only from the cell replaced below.
  const std::vector<Value> good = {Value(kId), Value("a"), Value{}, Value(kAt), Value{}, Value(std::int64_t{1})};
  struct Case {
    std::size_t column;
    Value cell;
    std::string message;
  };
  // The text cases cover a lead byte cut off at the end, an encoded surrogate and an overlong
  // form. The last two target note, which shows that an optional column is still checked once it
  // holds a value.
  const std::vector<Case> cases = {
      {0, Value{}, "cannot decode Sample row 2: column \"id\" is null"},
      {3, Value{}, "cannot decode Sample row 2: column \"at\" is null"},
      {1, Value(std::string("caf\xC3", 4)), "cannot decode Sample row 2: column \"name\" is not valid UTF-8"},
      {2, Value(std::string("\xED\xA0\x80")), "cannot decode Sample row 2: column \"note\" is not valid UTF-8"},
      {2, Value(std::string("\xC0\xAF")), "cannot decode Sample row 2: column \"note\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Rows rows;
    rows.columns = in_field_order();
    auto bad = good;
    bad[c.column] = c.cell;
    // The bad row stands between good ones, so the expected "row 2" proves both the position and
    // the counting from one.
    rows.rows = {good, bad, good};
    EXPECT_EQ(failure(rows, ColumnMatch::InOrder), c.message);
  }
  // Multi-byte text that is valid passes.
  Rows rows;
  rows.columns = in_field_order();
  auto fine = good;
  // Holds two-byte Cyrillic letters, a three-byte check mark and a four-byte musical symbol, so
  // each multi-byte branch of check_utf8 accepts something.
  fine[1] = Value("Критично ✓ 𝄞");
  rows.rows = {fine};
  EXPECT_EQ(decode_rows<Sample>(rows, ColumnMatch::InOrder).at(0).name, "Критично ✓ 𝄞");
}

TEST(RowReader, MalformedCellNamesItsColumnWhenTheResultIsDecoded) {
  // Encodes a rows result by hand, and the order of the writes is the wire format: kind, flags,
  // column count, the shared keyspace and table, each column's name and type, then the row count
  // and the cells.
  Writer w;
  w.int32(0x0002);  // rows
  w.int32(0x0001);  // global table spec
  w.int32(1);
  w.string("ks");
  w.string("tbl");
  w.string("first_seen");
  write_type(type(TypeId::Timestamp), w);
  w.int32(1);
  // A CQL timestamp takes eight bytes, so three are too few. The failure arises in decode_result,
  // before there are any Rows for the typed reader to work on.
  const std::vector<std::uint8_t> short_cell = {1, 2, 3};
  w.bytes(short_cell);
  try {
    (void)decode_result(w.data());
    FAIL() << "a 3-byte timestamp was accepted";
  } catch (const corvantis::Error& e) {
    // Only the prefix is compared, which leaves the wording of the value error free to change.
    EXPECT_THAT(e.message(), ::testing::StartsWith("column \"first_seen\": "));
  }
}

TEST(RowReader, AnswerWithoutRowsOrWithMorePagesIsRefused) {
  Result v = Void{};
  EXPECT_THROW((void)expect_rows(v, "SELECT x FROM t"), corvantis::Error);
  Rows paged;
  paged.paging_state = "more";
  // Copies the paged rows into a Result variable, because expect_rows takes a non-const reference
  // and cannot bind to a temporary.
  Result p = paged;
  try {
    (void)expect_rows(p, "SELECT x FROM t");
    FAIL();
  } catch (const corvantis::Error& e) {
    EXPECT_EQ(e.message(), "the answer to \"SELECT x FROM t\" announces more pages");
  }
  // A result with no rows in it is still a rows result: a query that finds nothing must pass,
  // unlike the Void above.
  Result ok = Rows{};
  EXPECT_TRUE(expect_rows(ok, "SELECT x FROM t").rows.empty());
}

}  // namespace row_reader_test
}  // namespace corvantis::cql
