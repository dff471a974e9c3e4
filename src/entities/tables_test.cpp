// Every row model against real PostgreSQL, MariaDB and SQLite: insert, read back, update of one
// Set slot, NULLs, generated keys, and the reader's errors on server rows. The per-table round
// trip is compiled by table group in tables_<group>_test.cpp.

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/test_support.hpp"
#include "entities/all.hpp"
#include "entities/tables_test_support.hpp"
#include "entities/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::entities {
namespace tables_test {
using testing::create_table;
using namespace tables_testing;

using db::Backend;
using db::testing::run;

// Awaits each creation before the next starts. The tables carry no foreign keys, so group order
// will do. CREATE TABLE is issued without IF NOT EXISTS, so the database must be empty.
db::awaitable<void> create_schema(db::Database& db) {
  for (const auto& step : every_table()) co_await step.create(db);
}

// The tables must exist by now. The step for logs expects to count exactly two rows, its own, so
// that table has to be empty at the start.
db::awaitable<void> round_trip_every_table(db::Database& db, Backend b) {
  for (const auto& step : every_table()) co_await step.round_trip(db, b);
}

// The groups together hold every row model exactly once.
TEST(EntityTableGroups, CoverEveryTableOnce) {
  std::vector<std::string_view> all, grouped;
  // The tuple is unpacked only for its types: decltype(e) reaches the static table name, and the
  // comma fold pushes one name per entity.
  std::apply([&](auto... e) { (all.push_back(decltype(e)::kTable), ...); }, AllEntities{});
  for (const auto& step : every_table()) grouped.push_back(step.table);
  // Sorting makes the comparison independent of group order but keeps duplicates. A table listed
  // in two groups leaves an extra name in grouped, and one listed in no group leaves a gap; both
  // fail the test.
  std::sort(all.begin(), all.end());
  std::sort(grouped.begin(), grouped.end());
  EXPECT_EQ(grouped, all);
}

// The parameter picks the database server. gtest builds a new fixture object for each test, so no
// io_context is shared between two tests.
class EntityTables : public ::testing::TestWithParam<Backend> {
 protected:
  boost::asio::io_context io;
};

using db::testing::quiet;

// The schema here comes from the row models themselves, so a model that disagrees with the
// migrations still passes. The test on the migrated schema covers that case.
TEST_P(EntityTables, EveryTableInsertsReadsBackAndUpdatesOneSetSlot) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  // The coroutine reaches url and the fixture through reference captures, so both must stay alive
  // until it has finished.
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await create_schema(db);
    co_await round_trip_every_table(db, GetParam());
  });
}

// The same round trip on the schema the migrations build, so every model is checked against
// the real column names, types and nullability. Foreign keys are switched off for the one
// connection: the samples of one table do not have parent rows in the others.
TEST_P(EntityTables, EveryTableRoundTripsOnTheMigratedSchema) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto options = quiet();
    // The foreign key switches below belong to one session. With a second pooled connection, some
    // inserts could run where the checks are still on.
    options.max_connections = 1;
    // Empty until one of the two branches connects; the reference db below then points into it for
    // the rest of the coroutine.
    std::optional<db::Database> conn;
    if (GetParam() == Backend::Sqlite) {
      auto sqlite = db::parse_sqlite_url(url);
      // SQLite takes the switch as a connection option, so the url is parsed first; the other two
      // get a statement after connecting.
      sqlite.foreign_keys = false;
      conn.emplace(co_await db::connect_sqlite(sqlite, options));
    } else {
      conn.emplace(co_await db::connect(url, options));
    }
    db::Database& db = *conn;
    // PostgreSQL enforces foreign keys with triggers, and ordinary triggers do not fire in the
    // replica role. Setting the role needs elevated rights, so the test user must have them.
    if (GetParam() == Backend::Postgres) co_await db.execute_script("SET session_replication_role = replica");
    if (GetParam() == Backend::MySql) co_await db.execute_script("SET FOREIGN_KEY_CHECKS = 0");
    co_await migration::run_pending(db);
    co_await round_trip_every_table(db, GetParam());
  });
}

// Six columns of jobs are Set and the rest left out, so the key, attempts and paused must come
// from the database. create_table gives the defaults: 0 for attempts and false for paused.
TEST_P(EntityTables, GeneratedKeysAndSchemaDefaultsApplyToUnsetSlots) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await create_table<jobs::Entity>(db);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 2; ++i) {
      jobs::ActiveRecord ar;
      ar.set(&jobs::Record::queue_type, std::string("discovery"))
          .set(&jobs::Record::payload, json::Value(json::Object{}))
          .set(&jobs::Record::state, std::string("pending"))
          .set(&jobs::Record::max_attempts, 5)
          .set(&jobs::Record::created_at, *db::parse_timestamp("2026-01-01T00:00:00Z"))
          .set(&jobs::Record::updated_at, *db::parse_timestamp("2026-01-01T00:00:00Z"));
      // insert answers the generated key, as the table has an auto-increment column. Two rows are
      // made so that the keys can be compared.
      auto id = co_await insert(db, std::move(ar));
      EXPECT_TRUE(id.has_value());
      if (id) ids.push_back(*id);
    }
    EXPECT_EQ(ids.size(), 2u);
    // gtest's ASSERT macros use a plain return, which a coroutine does not allow, so a fatal check
    // is written as EXPECT followed by co_return.
    if (ids.size() != 2) co_return;
    EXPECT_LT(ids[0], ids[1]);
    // Looks up the second row, so a find that ignored its key and took the first row would fail
    // the id check below.
    std::vector<db::Value> key{db::Value(ids[1])};
    auto job = co_await find<jobs::Entity>(db, std::move(key));
    EXPECT_TRUE(job.has_value());
    if (!job) co_return;
    EXPECT_EQ(job->id, ids[1]);
    EXPECT_EQ(job->attempts, 0);
    EXPECT_FALSE(job->paused);
    // These nullable columns have no default, so leaving them out must read back as no value.
    EXPECT_FALSE(job->dedupe_key || job->locked_by || job->locked_at || job->last_error || job->result);

    // A slot Set to no value stores NULL; the JSON literal null is a value.
    jobs::ActiveRecord upd(*job);
    upd.set(&jobs::Record::result, json::Value());
    auto with_null = co_await update(db, std::move(upd));
    // The expected optional holds a value, the JSON null. Had the update stored SQL NULL, the
    // result would be an empty optional and the two would differ.
    EXPECT_EQ(with_null.result, std::optional<json::Value>(json::Value()));
    jobs::ActiveRecord clear(with_null);
    clear.set(&jobs::Record::result, std::nullopt);
    auto cleared = co_await update(db, std::move(clear));
    EXPECT_EQ(cleared.result, std::nullopt);
  });
}

TEST_P(EntityTables, ServerRowsFailWithTheReaderTexts) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    const auto d = db.dialect();
    co_await create_table<queue_control::Entity>(db);
    co_await db.execute(db::Statement("INSERT INTO queue_control (queue_type, paused) VALUES (?, ?)")
                            .bind("metric_poll")
                            .bind(true));
    // Compares the whole message. ADD_FAILURE records the failure without throwing, so the catch
    // below sees only what the reader throws; an exception of another type ends the test body.
    auto expect_error = [](const db::Row& row, auto reader, const std::string& text) {
      try {
        reader(row);
        ADD_FAILURE() << "no error, wanted " << text;
      } catch (const RowError& e) {
        EXPECT_EQ(e.message(), text);
      }
    };
    // Leaves paused out of the row: a missing column must be reported differently from one that is
    // present but NULL, which the next query tries.
    auto rows = co_await db.query("SELECT queue_type FROM queue_control");
    expect_error(rows.at(0), [](const db::Row& r) { queue_control::read_row(r); },
                 "Query Error: no column found for name: paused");
    rows = co_await db.query("SELECT queue_type, NULL AS paused FROM queue_control");
    expect_error(rows.at(0), [](const db::Row& r) { queue_control::read_row(r); },
                 "Type Error: A null value was encountered while decoding \"paused\"");
    // With the prefix q_ the reader looks for q_paused instead of paused, so the aliases must
    // carry it on each column.
    rows = co_await db.query("SELECT queue_type AS q_queue_type, paused AS q_paused FROM queue_control");
    EXPECT_EQ(queue_control::read_rows(rows, "q_").at(0), (queue_control::Record{"metric_poll", true}));

    // A UUID held as hyphenated text (older MySQL rows) reads as that UUID.
    rows = co_await db.query(
        "SELECT '0123abcd-0000-4000-8000-00000000000f' AS id, 'a' AS name");
    EXPECT_EQ(boost::uuids::to_string(roles::read_row(rows.at(0)).id), "0123abcd-0000-4000-8000-00000000000f");

    // Other servers convert or reject such text at the insert, so only SQLite can hand the reader
    // a row like this.
    if (GetParam() == Backend::Sqlite) {
      // SQLite keeps text in an integer column; the reader refuses it rather than guess.
      co_await create_table<profiles::Entity>(db);
      // Without a column list the five values go in table order, so a column added to the profiles
      // model breaks this statement.
      co_await db.execute(db::Statement("INSERT INTO profiles VALUES ('p', 'high', 'true', ?, ?)")
                              .bind(*db::parse_timestamp("2026-01-01T00:00:00Z"))
                              .bind(*db::parse_timestamp("2026-01-01T00:00:00Z")));
      rows = co_await db.query("SELECT " + profiles::select_list(d) + " FROM profiles");
      try {
        profiles::read_row(rows.at(0));
        ADD_FAILURE() << "text read as an integer";
      } catch (const RowError& e) {
        EXPECT_EQ(e.kind(), RowError::Kind::Decode);
        // rfind with position 0 matches only at the start, so this is a prefix check; the wording
        // after "mismatched" is left open.
        EXPECT_EQ(e.message().rfind("Query Error: error occurred while decoding column \"priority\": mismatched", 0), 0u)
            << e.message();
      }
    }
  });
}

// An update can fail in two ways, with its own text each: the key slot holds no value, or the key
// is given but matches no row. The table stays empty throughout.
TEST_P(EntityTables, UpdatesNeedTheirKeyAndAnExistingRow) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await create_table<settings::Entity>(db);
    settings::ActiveRecord keyless;
    keyless.set(&settings::Record::value, json::Value(1));
    // Without this flag an update that wrongly succeeds would skip the catch block and the test
    // would pass.
    bool refused = false;
    try {
      co_await update(db, std::move(keyless));
    } catch (const Error& e) {
      refused = true;
      EXPECT_EQ(e.message(), "cannot update a settings row: its key column key holds no value");
    }
    EXPECT_TRUE(refused);

    settings::ActiveRecord ghost;
    ghost.set(&settings::Record::key, std::string("nope")).set(&settings::Record::value, json::Value(1));
    // Reset, or the first refusal would count for this update too.
    refused = false;
    try {
      co_await update(db, std::move(ghost));
    } catch (const Error& e) {
      refused = true;
      EXPECT_EQ(e.message(), "no settings row matches the key of the update");
    }
    EXPECT_TRUE(refused);
  });
}

TEST_P(EntityTables, TimesKeepTheirOrderAndCompareAgainstBoundCutoffs) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await create_table<sessions::Entity>(db);
    const auto t0 = *db::parse_timestamp("2026-05-01T12:00:00Z");
    using std::chrono::milliseconds;
    // On SQLite these are text: a fixed-width form keeps text order equal to time order.
    const std::vector<std::pair<std::string, Timestamp>> rows_in = {
        {"c", t0 + milliseconds(10'000)}, {"a", t0 + milliseconds(250)}, {"b", t0 + milliseconds(1500)},
        {"z", t0 - std::chrono::hours(24 * 365 * 5)}};
    // Inserted as c, a, b, z, an order that differs from time order, so rows returned in insertion
    // order cannot pass.
    for (const auto& [hash, at] : rows_in) {
      sessions::ActiveRecord ar;
      ar.set(&sessions::Record::token_hash, hash)
          .set(&sessions::Record::user_id, Uuid{})
          .set(&sessions::Record::created_at, t0)
          .set(&sessions::Record::expires_at, at);
      co_await insert(db, std::move(ar));
    }
    // The cutoff is t0 + 5 s: z (five years earlier), a (+0.25 s) and b (+1.5 s) fall below it, c
    // (+10 s) does not, which gives "zab". On SQLite the bound cutoff must have the same text form
    // as the stored times, or the comparison goes wrong.
    auto rows = co_await db.query(db::Statement("SELECT " + sessions::select_list(db.dialect()) +
                                                " FROM sessions WHERE expires_at < ? ORDER BY expires_at")
                                      .bind(t0 + milliseconds(5000)));
    std::string order;
    for (const auto& r : sessions::read_rows(rows)) order += r.token_hash;
    EXPECT_EQ(order, "zab");
    // MySQL keeps whole seconds here, so t0 + 250 ms cannot come back equal. The order above
    // survives this, as a, b and the cutoff stay in separate seconds.
    if (GetParam() != Backend::MySql) {
      std::vector<db::Value> key{db::Value(std::string("a"))};
      auto a = co_await find<sessions::Entity>(db, std::move(key));
      EXPECT_TRUE(a && a->expires_at == t0 + milliseconds(250));
    }
  });
}

// Runs the six TEST_P bodies once per backend, 18 tests in all. The backend's name becomes the
// test suffix, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, EntityTables,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace tables_test
}  // namespace corvantis::entities
