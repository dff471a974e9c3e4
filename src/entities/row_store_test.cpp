// The generic upsert and row store against real PostgreSQL, MariaDB and SQLite: values land in
// their own columns, a conflict overwrites only the update columns, a second unique key is
// never overwritten, and reads fail whole on an unreadable row.

#include "entities/row_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "db/test_support.hpp"
#include "entities/discovery_subnet_labels.hpp"
#include "entities/group_alert_rules.hpp"
#include "entities/settings.hpp"
#include "entities/test_support.hpp"

namespace corvantis::entities {
namespace row_store_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;
namespace ga = group_alert_rules;
namespace labels = discovery_subnet_labels;

// Distinct `n` give distinct ids. Bytes 6 and 8 carry the version 4 and variant bits of a standard
// UUID, so the value is well formed for a database with a native uuid type.
Uuid id_of(std::uint8_t n) {
  Uuid u{};
  u.data[0] = n;
  u.data[6] = 0x40;
  u.data[8] = 0x80;
  return u;
}

// Whole seconds, so MariaDB's `timestamp` keeps them exactly.
Timestamp at(std::int64_t seconds) { return Timestamp(std::chrono::seconds(1'700'000'000 + seconds)); }

// Equal arguments give equal records, so a test can compare a stored row with a fresh call instead
// of keeping the record it saved.
ga::Record rule(std::uint8_t n, std::string name) {
  ga::Record r;
  r.id = id_of(n);
  r.name = std::move(name);
  // Two text columns side by side: a value bound to the wrong one would show.
  r.cause_expression = "cause of " + r.name;
  // Built from `r.name`, because the parameter `name` has already been moved from.
  r.effect_expression = "effect of " + r.name;
  r.enabled = true;
  r.created_at = at(0);
  r.updated_at = at(0);
  return r;
}

// `effect_expression`, `enabled` and `created_at` are left out on purpose: the tests expect them
// to keep their first values when a row is overwritten.
constexpr std::array<ga::Column, 3> kUpdated{ga::Column::name, ga::Column::cause_expression, ga::Column::updated_at};

// Runs `f` and answers the message of the `Error` it throws, or an empty string when it throws
// none, so a missing failure shows up as a text mismatch. `f` is called inside the try block,
// which covers both making the awaitable and awaiting it. Exceptions of other types pass through
// to the test.
template <class F>
db::awaitable<std::string> failure_of(F f) {
  std::string message;
  try {
    co_await f();
  } catch (const Error& e) {
    message = e.message();
  }
  co_return message;
}

// The parameter is the backend; each test takes it from `GetParam()` to get a fresh database of
// that kind.
class RowStoreTest : public ::testing::TestWithParam<Backend> {};

// Saves one key repeatedly and compares the whole stored row each time, so both a lost update and
// an overwrite too many are caught.
TEST_P(RowStoreTest, UpsertInsertsThenOverwritesOnlyTheUpdateColumns) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await testing::create_table<ga::Entity>(db);
    SqlRowStore<ga::Entity> rows(db);

    const auto first = rule(1, "uplink");
    auto inserted = co_await rows.upsert(ga::ActiveRecord(first), kUpdated);
    EXPECT_EQ(inserted.rows_affected, 1u);
    EXPECT_EQ(co_await rows.get(first.id), first);

    // Every column changes in the record; only the update columns change in the row.
    auto second = rule(1, "renamed");
    second.enabled = false;
    second.created_at = at(50);
    second.updated_at = at(60);
    co_await rows.upsert(ga::ActiveRecord(second), kUpdated);
    // The expected row starts from `first`, not `second`: `effect_expression` stays "effect of
    // uplink", `enabled` stays true and `created_at` stays `at(0)`, although the second record
    // changed all three.
    auto want = first;
    want.name = "renamed";
    want.cause_expression = "cause of renamed";
    want.updated_at = at(60);
    EXPECT_EQ(co_await rows.get(first.id), want);

    // A save that changes nothing still counts its row, so zero means nothing was written.
    auto again = co_await rows.upsert(ga::ActiveRecord(second), kUpdated);
    // A lower bound, since only the difference between zero and non-zero matters here.
    EXPECT_GE(again.rows_affected, 1u);
    // No update columns: insert when absent, keep the row when present.
    const std::span<const ga::Column> nothing;
    // The name differs from the stored "renamed", so any overwrite would show in the comparison
    // that follows.
    co_await rows.upsert(ga::ActiveRecord(rule(1, "ignored")), nothing);
    EXPECT_EQ(co_await rows.get(first.id), want);
    co_await rows.upsert(ga::ActiveRecord(rule(2, "power")), nothing);
    EXPECT_EQ(co_await rows.get(id_of(2)), rule(2, "power"));
    // Only ids 1 and 2 were ever used; a third row would mean that a save of id 1 had inserted
    // again.
    EXPECT_EQ((co_await rows.list()).size(), 2u);
  });
}

// With `OtherUniqueKeys::Some`, a clash on the name has to surface as an error and not be treated
// as a conflict on the primary key, which would overwrite the row of another id.
TEST_P(RowStoreTest, ASecondUniqueKeyRefusesTheSaveAndNeverOverwritesItsHolder) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await testing::create_table<ga::Entity>(db);
    const std::array<std::string_view, 1> name{"name"};
    // Makes `name` the second unique key next to the primary key `id`. Without this index both
    // refused saves below would succeed.
    co_await db.execute_script(db.dialect().create_index("idx_rule_name", "group_alert_rules", name, true));
    SqlRowStore<ga::Entity> rows(db);
    const auto some = OtherUniqueKeys::Some;
    co_await rows.upsert(ga::ActiveRecord(rule(1, "uplink")), kUpdated, some);
    co_await rows.upsert(ga::ActiveRecord(rule(2, "power")), kUpdated, some);

    // A new key under a taken name, and a rename onto a taken name.
    const std::vector<ga::Record> refused{rule(3, "uplink"), rule(2, "uplink")};
    // The first record would insert id 3 and the second would update id 2. After each refusal the
    // checks look at all three ids: 1 and 2 keep their rows and 3 stays absent.
    for (const auto& bad : refused) {
      // Stays empty when the save throws nothing, so a save that goes through by mistake fails the
      // comparison with `UniqueViolation`.
      std::optional<db::DatabaseError::Kind> kind;
      try {
        co_await rows.upsert(ga::ActiveRecord(bad), kUpdated, some);
      } catch (const db::DatabaseError& e) {
        kind = e.kind();
      }
      EXPECT_EQ(kind, db::DatabaseError::Kind::UniqueViolation);
      EXPECT_EQ(co_await rows.get(id_of(1)), rule(1, "uplink"));
      EXPECT_EQ(co_await rows.get(id_of(2)), rule(2, "power"));
      EXPECT_FALSE((co_await rows.get(id_of(3))).has_value());
    }
    // A row keeps its own name across saves; the update still reports its row.
    auto same = co_await rows.upsert(ga::ActiveRecord(rule(1, "uplink")), kUpdated, some);
    EXPECT_GE(same.rows_affected, 1u);
    // Frees the name "uplink", so id 3, refused above, can now take it.
    co_await rows.remove(id_of(1));
    co_await rows.upsert(ga::ActiveRecord(rule(3, "uplink")), kUpdated, some);
    EXPECT_EQ(co_await rows.get(id_of(3)), rule(3, "uplink"));
  });
}

// Uses a table whose key has two columns, `subnet_id` and `name`. Four rows go in, two names under
// each of two subnets, so matching on half the key would find more than one row.
TEST_P(RowStoreTest, GetListRemoveByOneOrSeveralKeyColumnsAndByAnyColumn) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await testing::create_table<labels::Entity>(db);
    SqlRowStore<labels::Entity> rows(db);
    EXPECT_TRUE((co_await rows.list()).empty());
    const std::array<std::int64_t, 2> subnet_ids{1, 2};
    const std::array<std::string_view, 2> names{"site", "rack"};
    for (std::int64_t subnet : subnet_ids) {
      for (std::string_view n : names) {
        labels::Record r;
        r.subnet_id = subnet;
        r.name = std::string(n);
        // The value repeats both key parts, as in "rack-2", so reading the wrong row is visible
        // from the value alone.
        r.value = std::string(n) + "-" + std::to_string(subnet);
        co_await insert(db, labels::ActiveRecord(std::move(r)));
      }
    }
    // Values go in key order, `subnet_id` before `name`; the store checks how many there are, not
    // which column each belongs to.
    std::vector<db::Value> key;
    key.emplace_back(std::int64_t{2});
    key.emplace_back(std::string("rack"));
    // Passed as a copy, because the same key is used again for the removals and the last `get`.
    auto got = co_await rows.get(key);
    // The fallback text makes a missing row a failed comparison instead of a read through an empty
    // optional.
    EXPECT_EQ(got ? got->value : "<none>", "rack-2");

    std::vector<db::Value> subnets;
    subnets.emplace_back(std::int64_t{2});
    // No row has subnet 9, so the two rows found both belong to subnet 2, and a value without a
    // match does no harm.
    subnets.emplace_back(std::int64_t{9});
    auto of_two = co_await rows.list_where(labels::Column::subnet_id, subnets);
    EXPECT_EQ(of_two.size(), 2u);
    const std::vector<db::Value> none;
    EXPECT_TRUE((co_await rows.list_where(labels::Column::subnet_id, none)).empty());

    co_await rows.remove(key);
    co_await rows.remove(key);  // gone already: no error
    EXPECT_FALSE((co_await rows.get(key)).has_value());
    // Three rows are left at this point. The two of subnet 1 go, which leaves only the "site" row
    // of subnet 2.
    const auto removed = co_await remove_where<labels::Entity>(db, labels::Column::subnet_id, db::Value(std::int64_t{1}));
    EXPECT_EQ(removed, 2u);
    auto rest = co_await rows.list();
    EXPECT_EQ(rest.size(), 1u);

    // A key of the wrong size is refused before any statement.
    EXPECT_EQ(co_await failure_of([&] { return rows.get(db::Value(std::int64_t{2})); }),
              "a key of discovery_subnet_labels has 2 values, not 1");
  });
}

// Builds a record with every column set; a test that needs an uneven record unsets a column
// afterwards.
labels::ActiveRecord label(std::int64_t subnet, std::string name) {
  labels::Record r;
  r.subnet_id = subnet;
  // Has to come before `name` is moved into the record, or the value would be built from a
  // moved-from string.
  r.value = name + "-" + std::to_string(subnet);
  r.name = std::move(name);
  return labels::ActiveRecord(std::move(r));
}

// Covers the bulk insert and the conditional delete, starting with the two cases that must not
// reach the database at all.
TEST_P(RowStoreTest, InsertAllWritesEachRecordAndRemoveWhereMatchesEveryCondition) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    // Before the table exists: any statement would fail with the database's error.
    std::vector<labels::ActiveRecord> none;
    co_await insert_all(db, std::move(none));
    std::vector<labels::ActiveRecord> uneven;
    uneven.push_back(label(1, "site"));
    // The first record decides which columns the statement names, here including `value`, so the
    // second one no longer fits and is refused.
    uneven.push_back(label(1, "rack").unset(&labels::Record::value));
    EXPECT_EQ(co_await failure_of([&] { return insert_all(db, std::move(uneven)); }),
              "cannot insert rows of discovery_subnet_labels together: not every row sets value");

    co_await testing::create_table<labels::Entity>(db);
    std::vector<labels::ActiveRecord> all;
    all.push_back(label(1, "site"));
    all.push_back(label(1, "rack"));
    all.push_back(label(2, "site"));
    all.push_back(label(2, "rack"));
    co_await insert_all(db, std::move(all));
    SqlRowStore<labels::Entity> rows(db);
    auto listed = co_await rows.list();
    std::vector<std::string> seen;
    for (const auto& r : listed) seen.push_back(std::to_string(r.subnet_id) + ":" + r.name + "=" + r.value + " ");
    // The list comes back in the database's order, which may differ between backends; sorting
    // makes the joined text comparable.
    std::ranges::sort(seen);
    std::string joined;
    for (const auto& s : seen) joined += s;
    EXPECT_EQ(joined, "1:rack=rack-1 1:site=site-1 2:rack=rack-2 2:site=site-2 ");

    // Both conditions must hold: one row goes, the rows matching only one of them stay.
    std::vector<Equals<labels::Entity>> both;
    both.emplace_back(labels::Column::subnet_id, db::Value(std::int64_t{1}));
    both.emplace_back(labels::Column::name, db::Value(std::string("rack")));
    // `both` is copied into the call, so the second call repeats the same conditions and finds
    // nothing left to delete.
    EXPECT_EQ(co_await remove_where<labels::Entity>(db, both), 1u);
    EXPECT_EQ(co_await remove_where<labels::Entity>(db, both), 0u);
    // Rows 1:site and 2:rack each meet one condition and 2:site meets neither, so three of the
    // four remain.
    EXPECT_EQ((co_await rows.list()).size(), 3u);
  });
}

// One row is readable and one is not; `list` has to fail as a whole instead of leaving out the bad
// row.
TEST_P(RowStoreTest, AnUnreadableRowFailsGetAndTheWholeList) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    // `value` is nullable here, unlike in the real table, so a row can hold what the record
    // cannot read.
    const auto d = db.dialect();
    // Written by hand, since the test needs a column definition that differs from the entity's.
    // Names and types come from the dialect so that one text serves all three backends. The column
    // names must match those of the entity, because the store selects by name.
    co_await db.execute_script("CREATE TABLE " + d.quote("settings") + " (" + d.quote("key") + " " +
                               d.type_name(db::ColumnType::StringNoLength) + " NOT NULL PRIMARY KEY, " +
                               d.quote("value") + " " + d.type_name(db::ColumnType::Json) + " NULL, " +
                               d.quote("updated_at") + " " + d.type_name(db::ColumnType::TimestampTz) + " NOT NULL)");
    SqlRowStore<settings::Entity> rows(db);
    const std::array<std::string_view, 2> keys{"good", "bad"};
    for (std::string_view k : keys) {
      settings::Record r;
      r.key = std::string(k);
      r.value = json::Value(json::Object{});
      r.updated_at = at(0);
      const std::array<settings::Column, 1> value{settings::Column::value};
      co_await rows.upsert(settings::ActiveRecord(std::move(r)), value);
    }
    // Done in plain SQL because `settings::Record` holds a `json::Value`, not an optional one, so
    // the store has no way to write a null here.
    co_await db.execute_script("UPDATE " + d.quote("settings") + " SET " + d.quote("value") + " = NULL WHERE " +
                               d.quote("key") + " = 'bad'");
    const std::string message = "Type Error: A null value was encountered while decoding \"value\"";
    EXPECT_EQ(co_await failure_of([&] { return rows.get(db::Value(std::string("bad"))); }), message);
    EXPECT_EQ(co_await failure_of([&] { return rows.list(); }), message);
    // The good row can still be read by its key, so the failure of `list` came from the other row.
    EXPECT_TRUE((co_await rows.get(db::Value(std::string("good")))).has_value());
  });
}

// Each case breaks one rule of `upsert`, and the exact message shows that its own check refused
// the call, not the database complaining about the missing table.
TEST_P(RowStoreTest, MisusedUpsertsAreRefusedBeforeAnyStatement) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());  // no table: a statement would fail otherwise
    // Only `name` is set, so the key slot is still unset when `upsert` looks for its value.
    ga::ActiveRecord no_key;
    no_key.set(&ga::Record::name, std::string("x"));
    EXPECT_EQ(co_await failure_of([&] { return upsert(db, no_key, kUpdated); }),
              "cannot save a group_alert_rules row: its key column id holds no value");
    // The key is present here, but `kUpdated` lists `cause_expression`, which no longer has a
    // value to write.
    auto partial = ga::ActiveRecord(rule(1, "x")).unset(&ga::Record::cause_expression);
    EXPECT_EQ(co_await failure_of([&] { return upsert(db, partial, kUpdated); }),
              "cannot save a group_alert_rules row: its update column cause_expression holds no value");
    // The record is complete this time; only the list of update columns is at fault, as it names
    // the key itself.
    const std::array<ga::Column, 1> key{ga::Column::id};
    EXPECT_EQ(co_await failure_of([&] { return upsert(db, ga::ActiveRecord(rule(1, "x")), key); }),
              "cannot save a group_alert_rules row: its key column id cannot be an update column");
  });
}

// Runs every test above once per backend. The function supplies the name suffix, which GoogleTest
// requires to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, RowStoreTest, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace row_store_test
}  // namespace corvantis::entities
