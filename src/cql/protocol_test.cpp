// Byte-exact checks of the frames and values against the native protocol v4 layouts, written
// out by hand so a mistake in the shared codec cannot hide in both sides of the test.
#include "cql/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

namespace corvantis::cql {
namespace protocol_test {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that hex literals and characters such as 'a' can share one list without narrowing
// errors. The cast keeps only the low eight bits, so 0xFF becomes 255 and anything above 255
// silently loses its high part.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Joins the parts in order and adds nothing between them. Length prefixes are never computed here,
// so a change to a text in a test means changing its hand-written length too.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the characters alone, with no length prefix and no terminating zero.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The header length 0x16 covers the body alone: 2 bytes of map count, 2 + 11 for the key and 2 + 5
// for the value make 22.
TEST(CqlFrame, StartupFrameIsByteExact) {
  const auto frame = encode_frame(kRequestVersion, 0, 0, Opcode::Startup, startup_body());
  const Bytes expected = concat({
      bytes({0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x16}),  // header, 22-byte body
      bytes({0x00, 0x01}),                                             // one map entry
      bytes({0x00, 0x0B}), text("CQL_VERSION"),
      bytes({0x00, 0x05}), text("3.0.0"),
  });
  EXPECT_EQ(frame, expected);
}

// Stream and length use a different digit pair in each byte, so a swapped byte order shows up as a
// mismatch.
TEST(CqlFrame, HeaderCarriesStreamIdBigEndianAndSigned) {
  const auto h = encode_header({kRequestVersion, 0, 0x1234, Opcode::Query, 0x01020304});
  EXPECT_EQ(Bytes(h.begin(), h.end()),
            bytes({0x04, 0x00, 0x12, 0x34, 0x07, 0x01, 0x02, 0x03, 0x04}));

  // Stream bytes FF FF must be read as a signed 16-bit number, giving -1; an unsigned read would
  // give 65535 and lose the mark of a server event.
  const auto event = bytes({0x84, 0x00, 0xFF, 0xFF, 0x0C, 0x00, 0x00, 0x00, 0x00});
  // The span has a fixed extent, so the count passed must equal kHeaderSize; any other value is
  // undefined behaviour rather than a checked error.
  const auto decoded = decode_header(std::span<const std::uint8_t, kHeaderSize>(event.data(), 9));
  EXPECT_EQ(decoded.stream, -1);
  EXPECT_EQ(decoded.opcode, Opcode::Event);
}

TEST(CqlFrame, HeaderRefusesOtherVersionsAndOversizedBodies) {
  // 0x83 is the response bit 0x80 plus version 3. Opcode and length are valid, which leaves the
  // version byte as the only reason to refuse.
  const auto v3 = bytes({0x83, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
  EXPECT_THROW(decode_header(std::span<const std::uint8_t, kHeaderSize>(v3.data(), 9)),
               corvantis::Error);
  // The version is right this time, but the length is 0x7FFFFFFF, far above the limit of
  // 268435456. It is still positive as a signed number, so a sign check alone would let it
  // through.
  const auto huge = bytes({0x84, 0x00, 0x00, 0x00, 0x08, 0x7F, 0xFF, 0xFF, 0xFF});
  EXPECT_THROW(decode_header(std::span<const std::uint8_t, kHeaderSize>(huge.data(), 9)),
               corvantis::Error);
}

// The token is an empty authorization id, a zero byte, the user name, a zero byte and the
// password. Its [int] length is therefore 1 + 4 + 1 + 2 = 8.
TEST(CqlFrame, AuthResponseIsPlainToken) {
  EXPECT_EQ(auth_response_body("cass", "pw"),
            concat({bytes({0x00, 0x00, 0x00, 0x08, 0x00}), text("cass"), bytes({0x00}),
                    text("pw")}));
}

// The flags byte is written even when no option is set, since the server reads it unconditionally
// after the consistency.
TEST(CqlFrame, QueryWithoutValuesOrPaging) {
  EXPECT_EQ(query_body("SELECT 1", {}, QueryOptions{Consistency::One}),
            concat({bytes({0x00, 0x00, 0x00, 0x08}), text("SELECT 1"),
                    bytes({0x00, 0x01,  // consistency ONE
                           0x00})}));   // no flags
}

// Optional fields carry no tags, so the flags byte tells which are present and their order is
// fixed: values, page size, paging state. Here 0x01 | 0x04 | 0x08 gives 0x0D. The null still
// counts as one of the three values.
TEST(CqlFrame, QueryWithValuesPageSizeAndPagingState) {
  // The explicit length 2 makes the paging state a run of raw bytes, not a string that ends at a
  // zero.
  QueryOptions o{Consistency::LocalQuorum, 100, std::string("\x01\x02", 2)};
  const auto body = query_body("Q", {Value("ab"), Value(std::int64_t{5}), Value()}, o);
  const Bytes expected = concat({
      bytes({0x00, 0x00, 0x00, 0x01}), text("Q"),
      bytes({0x00, 0x06}),              // LOCAL_QUORUM
      bytes({0x0D}),                    // values | page size | paging state
      bytes({0x00, 0x03}),              // three values
      bytes({0x00, 0x00, 0x00, 0x02}), text("ab"),
      bytes({0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 5}),
      bytes({0xFF, 0xFF, 0xFF, 0xFF}),  // null
      bytes({0x00, 0x00, 0x00, 0x64}),  // page size 100
      bytes({0x00, 0x00, 0x00, 0x02, 0x01, 0x02}),
  });
  EXPECT_EQ(body, expected);
}

TEST(CqlFrame, PrepareAndExecuteBodies) {
  EXPECT_EQ(prepare_body("SELECT ?"),
            concat({bytes({0x00, 0x00, 0x00, 0x08}), text("SELECT ?")}));
  // The id has a two-byte length, unlike the four-byte length of a statement; what follows it has
  // the same layout as in a QUERY body. The literal converts to a string_view by searching for its
  // terminator, so a sample id must not contain a zero byte.
  EXPECT_EQ(execute_body("\xAA\xBB", {Value(std::int32_t{7})}, QueryOptions{Consistency::Quorum}),
            bytes({0x00, 0x02, 0xAA, 0xBB,        // short bytes id
                   0x00, 0x04, 0x01, 0x00, 0x01,  // QUORUM, values, one value
                   0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07}));
}

TEST(CqlValue, SerialisedFormsOfEveryBoundType) {
  const auto uuid = boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");
  struct Case {
    const char* name;
    Value value;
    Bytes expected;  // as [bytes]: length then content
  };
  // Lengths count bytes, so "é" takes 2 in UTF-8. Empty text has length 0 while null has length
  // -1, and an empty list is neither: it still holds a 4-byte count of zero. A collection's outer
  // length covers the count and the inner prefixes, as in the list of "a" and "bc": 4 + (4 + 1) +
  // (4 + 2) = 15.
  const std::vector<Case> cases = {
      {"text", Value("é"), bytes({0, 0, 0, 2, 0xC3, 0xA9})},
      {"empty text is not null", Value(""), bytes({0, 0, 0, 0})},
      {"null", Value(), bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"bigint", Value(std::int64_t{-2}), bytes({0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {"int", Value(std::int32_t{258}), bytes({0, 0, 0, 4, 0, 0, 1, 2})},
      {"double", Value(1.5), bytes({0, 0, 0, 8, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
      {"boolean", Value(true), bytes({0, 0, 0, 1, 1})},
      {"timestamp before 1970",
       Value(Timestamp(std::chrono::milliseconds(-1))),
       bytes({0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"uuid", Value(uuid),
       bytes({0, 0, 0, 16, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
              0xBB, 0xCC, 0xDD, 0xEE, 0xFF})},
      {"blob", Value(Blob{{0x00, 0xFF}}), bytes({0, 0, 0, 2, 0x00, 0xFF})},
      // A list binds "IN ?": an [int] count, then each element as [bytes].
      {"list of text", Value(List{{Value("a"), Value("bc")}}),
       bytes({0, 0, 0, 15, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b', 'c'})},
      {"set of int", Value(Set{{Value(std::int32_t{1})}}),
       bytes({0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1})},
      {"map text to text", Value(Map{{{Value("k"), Value("v")}}}),
       bytes({0, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'v'})},
      {"empty list", Value(List{}), bytes({0, 0, 0, 4, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    // A Writer appends to what it already holds, so each case needs a fresh one for data() to
    // equal its expected bytes alone.
    Writer w;
    w.value(c.value);
    EXPECT_EQ(w.data(), c.expected) << c.name;
  }
}

// Null is legal as a bound value of its own, written as length -1, but not as an element, so the
// refusal has to come from the collection's serialisation.
TEST(CqlValue, NullInsideACollectionIsRefused) {
  Writer w;
  EXPECT_THROW(w.value(Value(List{{Value()}})), corvantis::Error);
}

TEST(CqlValue, TimestampFromClockRoundsTowardThePast) {
  using namespace std::chrono;
  // One nanosecond before the epoch lies in millisecond -1; truncation toward zero would give 0.
  // The construction from nanoseconds compiles only where system_clock ticks at least that finely.
  EXPECT_EQ(to_timestamp(system_clock::time_point(nanoseconds(-1))).time_since_epoch().count(), -1);
  // 1.999999 ms must give 1, which rules out rounding to the nearest millisecond.
  EXPECT_EQ(to_timestamp(system_clock::time_point(nanoseconds(1'999'999))).time_since_epoch().count(), 1);
}

// A Rows result as a server sends it: per-column table specs, a paging state, one row with
// text, bigint, list<int>, map<text,text>, uuid, timestamp and a null boolean.
TEST(CqlResult, RowsDecodeEveryColumnType) {
  // Builds a column spec with its own keyspace and table, as needed when the metadata flags lack
  // the shared-table bit 0x01. The name's length is written into one byte, so names must stay
  // below 256 characters.
  auto spec = [](std::string_view name, Bytes type) {
    return concat({bytes({0, 2}), text("ks"), bytes({0, 1}), text("t"),
                   bytes({0, static_cast<int>(name.size())}), text(name), type});
  };
  // The paging state sits between the column count and the specs. Cells follow in spec order with
  // no row separators, so the column count alone tells where a row ends, and the null cell still
  // takes its 4-byte length.
  const Bytes body = concat({
      bytes({0, 0, 0, 2}),        // Rows
      bytes({0, 0, 0, 2}),        // flags: has more pages
      bytes({0, 0, 0, 7}),        // seven columns
      bytes({0, 0, 0, 3}), text("pg!"),
      spec("t", bytes({0, 0x0D})),
      spec("b", bytes({0, 0x02})),
      spec("l", bytes({0, 0x20, 0, 0x09})),
      spec("m", bytes({0, 0x21, 0, 0x0D, 0, 0x01})),
      spec("u", bytes({0, 0x0C})),
      spec("ts", bytes({0, 0x0B})),
      spec("f", bytes({0, 0x04})),
      bytes({0, 0, 0, 1}),        // one row
      bytes({0, 0, 0, 2}), text("hi"),
      bytes({0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 1, 0}),
      bytes({0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE}),
      bytes({0, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'v'}),
      bytes({0, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
      bytes({0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x18}),  // -1000 ms
      bytes({0xFF, 0xFF, 0xFF, 0xFF}),
  });
  const auto result = decode_result(body);
  // This refers into the variant, so result must stay a named object; calling std::get on the
  // temporary directly would leave the reference dangling.
  const auto& rows = std::get<Rows>(result);
  ASSERT_EQ(rows.columns.size(), 7u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(rows.columns[2].type, (DataType{TypeId::List, {DataType{TypeId::Int, {}, {}}}, {}}));
  EXPECT_EQ(rows.columns[0].keyspace, "ks");
  EXPECT_EQ(rows.paging_state, "pg!");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.at(0, "t").as_text(), "hi");
  EXPECT_EQ(rows.at(0, "b").as_bigint(), 256);
  EXPECT_EQ(rows.at(0, "l").as_list().items, std::vector<Value>{Value(std::int32_t{-2})});
  EXPECT_EQ(rows.at(0, "m").as_map().entries.at(0), std::make_pair(Value("k"), Value("v")));
  EXPECT_EQ(rows.at(0, "u").as_uuid().data[15], 16);
  EXPECT_EQ(rows.at(0, "ts").as_timestamp().time_since_epoch().count(), -1000);
  EXPECT_TRUE(rows.at(0, "f").is_null());
  EXPECT_THROW(rows.at(0, "t").as_bigint(), corvantis::Error);
  EXPECT_THROW(rows.column_index("missing"), corvantis::Error);
}

TEST(CqlResult, VoidSetKeyspaceAndSchemaChange) {
  EXPECT_TRUE(std::holds_alternative<Void>(decode_result(bytes({0, 0, 0, 1}))));
  EXPECT_EQ(std::get<SetKeyspace>(decode_result(concat({bytes({0, 0, 0, 3, 0, 3}), text("abc")}))),
            SetKeyspace{"abc"});
  const auto sc = decode_result(concat({bytes({0, 0, 0, 5}), bytes({0, 7}), text("CREATED"),
                                        bytes({0, 5}), text("TABLE"), bytes({0, 2}), text("ks"),
                                        bytes({0, 6}), text("alerts")}));
  EXPECT_EQ(std::get<SchemaChange>(sc), (SchemaChange{"CREATED", "TABLE", "ks", "alerts", {}}));
  // A KEYSPACE change ends after the keyspace, with no name string. The decoder has to branch on
  // the target, because reading a fourth string would run past the body.
  const auto ks = decode_result(concat({bytes({0, 0, 0, 5}), bytes({0, 7}), text("CREATED"),
                                        bytes({0, 8}), text("KEYSPACE"), bytes({0, 2}), text("ks")}));
  EXPECT_EQ(std::get<SchemaChange>(ks), (SchemaChange{"CREATED", "KEYSPACE", "ks", "", {}}));
}

TEST(CqlResult, PreparedResultCarriesIdAndBindColumns) {
  // After the kind and the id come flags 1 (one table spec for all columns), one column, one
  // partition key index and that index, 0. Keyspace and table then appear once, and the column has
  // only its name and type. In the result metadata, flag 4 means that no specs follow.
  const Bytes body = concat({
      bytes({0, 0, 0, 4}), bytes({0, 2, 0xCA, 0xFE}),
      bytes({0, 0, 0, 1}), bytes({0, 0, 0, 1}), bytes({0, 0, 0, 1}), bytes({0, 0}),
      bytes({0, 2}), text("ks"), bytes({0, 1}), text("t"),
      bytes({0, 2}), text("id"), bytes({0, 0x0C}),
      bytes({0, 0, 0, 4}), bytes({0, 0, 0, 0}),  // result metadata: none
  });
  const auto p = decode_prepared(body);
  EXPECT_EQ(p.id, "\xCA\xFE");
  ASSERT_EQ(p.bind_columns.size(), 1u);
  EXPECT_EQ(p.bind_columns[0].name, "id");
  EXPECT_EQ(p.partition_key_indexes, std::vector<std::uint16_t>{0});
}

TEST(CqlResult, ErrorFrameKeepsTheServerMessage) {
  const auto e = decode_error(concat({bytes({0, 0, 0x22, 0}), bytes({0, 14}), text("unknown column")}));
  EXPECT_EQ(e.code(), 0x2200);
  EXPECT_EQ(e.server_message(), "unknown column");
  // The full message also holds the code and its name, so it is searched for parts, while
  // server_message() is compared whole.
  EXPECT_THAT(e.message(), ::testing::HasSubstr("unknown column"));
  EXPECT_THAT(e.message(), ::testing::HasSubstr("0x2200"));
}

TEST(CqlResult, WarningsAndTracingPrefixAreSkipped) {
  // The order is fixed: 16 bytes of tracing id, then the warnings as a string list, then the
  // RESULT body itself.
  const Bytes body = concat({bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
                             bytes({0, 1, 0, 4}), text("warn"), bytes({0, 0, 0, 1})});
  Reader in(body);
  const auto warnings = skip_response_prefix(kFlagTracing | kFlagWarning, in);
  EXPECT_EQ(warnings, std::vector<std::string>{"warn"});
  // rest() starts at the reader's current position, so it yields the RESULT body only after the
  // prefix has been skipped.
  EXPECT_TRUE(std::holds_alternative<Void>(decode_result(in.rest())));
}

// Truncated or lying bodies must fail cleanly, never read past the buffer.
TEST(CqlResult, MalformedBodiesAreErrors) {
  // Each body breaks one rule. A three-byte int cell lies wholly inside the buffer, so only a
  // width check catches it. Rows without columns consume no bytes, so bounds checks alone would
  // never stop a loop over 2147483647 of them. The body that claims three rows holds 8 bytes,
  // enough for two null cells.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"unknown kind", bytes({0, 0, 0, 9})},
      {"set keyspace cut short", bytes({0, 0, 0, 3, 0, 9, 'a'})},
      {"rows with huge column count", bytes({0, 0, 0, 2, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF})},
      {"rows with negative row count",
       concat({bytes({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 'k', 0, 1, 't', 0, 1, 'c', 0, 9}),
               bytes({0xFF, 0xFF, 0xFF, 0xFF})})},
      {"int cell of three bytes",
       concat({bytes({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 'k', 0, 1, 't', 0, 1, 'c', 0, 9}),
               bytes({0, 0, 0, 1, 0, 0, 0, 3, 1, 2, 3})})},
      {"rows without columns but with a huge row count",
       bytes({0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF})},
      {"more rows than the body can hold",
       concat({bytes({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 'k', 0, 1, 't', 0, 1, 'c', 0, 9}),
               bytes({0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})})},
      {"unknown column type",
       bytes({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 'k', 0, 1, 't', 0, 1, 'c', 0x7F, 0x7F})},
  };
  for (const auto& [name, body] : cases) {
    // Only corvantis::Error passes: a std::bad_alloc from reserving space for a claimed count
    // would fail the case. The loop carries on after a failure, and the name tells which body
    // caused it.
    EXPECT_THROW(decode_result(body), corvantis::Error) << name;
  }
}

}  // namespace protocol_test
}  // namespace corvantis::cql
