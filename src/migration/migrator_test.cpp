// The migrations on every backend: the exact schema of a fresh database, idempotence, older
// layouts brought up to date, the runner's failure cases and its log texts.
#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "core/types.hpp"
#include "logging/capture.hpp"
#include "migration/catalogue_test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {
namespace migrator_test {

namespace asio = boost::asio;
using db::Backend;

const char* const kExpectedSchema =
#include "migration/expected_schema_test.inc"
    ;

std::map<std::string, std::string> expected_tables(Backend b) {
  std::map<std::string, std::string> out;
  std::string text = kExpectedSchema;
  if (b == Backend::MySql) {
    // MySQL writes a string without length as varchar(255).
    for (std::size_t p; (p = text.find(" strn")) != std::string::npos;) text.replace(p, 5, " str");
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto next = text.find("\ntable ", pos);
    std::string block = text.substr(pos, next == std::string::npos ? std::string::npos : next + 1 - pos);
    auto name = block.substr(6, block.find(':') - 6);
    out[name] = block;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

class MigrationTest : public ::testing::TestWithParam<Backend> {
 protected:
  template <class F>
  auto run(F&& f) {
    return db::testing::run(io_, std::forward<F>(f));
  }
  asio::io_context io_;
};

INSTANTIATE_TEST_SUITE_P(Backends, MigrationTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

db::awaitable<std::vector<std::string>> applied(db::Database& db) {
  std::vector<std::string> out;
  const auto d = db.dialect();
  for (auto& r : co_await db.query("SELECT " + d.quote("version") + " FROM " + d.quote(kMigrationsTable) +
                                   " ORDER BY " + d.quote("version")))
    out.push_back(r.get<std::string>("version"));
  co_return out;
}

std::vector<std::string> names(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  auto all = migrator();
  for (std::size_t i = from; i < to; ++i) out.emplace_back(all[i].name);
  return out;
}

TEST_P(MigrationTest, FreshDatabaseGetsExactlyTheSchemaAndASecondRunAppliesNothing) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, {});
    logging::Capture capture;
    co_await run_pending(db);
    auto dump = co_await testing::dump_catalogue(db);
    EXPECT_TRUE(dump.erase(std::string(kMigrationsTable)));
    const auto want = expected_tables(GetParam());
    EXPECT_EQ(dump.size(), 36u);
    for (const auto& [table, text] : want) {
      auto it = dump.find(table);
      if (it == dump.end()) {
        ADD_FAILURE() << "missing table " << table;
        continue;
      }
      EXPECT_EQ(it->second, text);
    }
    EXPECT_EQ(co_await applied(db), names(0, 7));
    std::vector<std::string> texts;
    for (const auto& e : capture.events()) {
      if (e.target == kLogTarget) texts.push_back(e.message);
    }
    std::vector<std::string> want_logs{"Applying all pending migrations"};
    for (const auto& n : names(0, 7)) {
      want_logs.push_back("Applying migration '" + n + "'");
      want_logs.push_back("Migration '" + n + "' has been applied");
    }
    EXPECT_EQ(texts, want_logs);

    capture.clear();
    co_await run_pending(db);
    EXPECT_TRUE(capture.contains(logging::Level::Info, "No pending migrations"));
    EXPECT_TRUE(capture.find("Applying migration '" + names(0, 1)[0] + "'").empty());
    auto again = co_await testing::dump_catalogue(db);
    again.erase(std::string(kMigrationsTable));
    EXPECT_EQ(again, dump);
  });
}

TEST_P(MigrationTest, ADatabaseAtAnEarlierVersionGetsOnlyTheLaterMigrations) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, {});
    auto all = migrator();
    std::vector<Migration> first_three(all.begin(), all.begin() + 3);
    co_await run_pending(db, first_three);
    EXPECT_EQ(co_await applied(db), names(0, 3));
    logging::Capture capture;
    co_await run_pending(db);
    std::vector<std::string> ran;
    for (const auto& e : capture.events()) {
      if (e.message.starts_with("Applying migration '")) ran.push_back(e.message);
    }
    std::vector<std::string> want;
    for (const auto& n : names(3, 7)) want.push_back("Applying migration '" + n + "'");
    EXPECT_EQ(ran, want);
    EXPECT_EQ(co_await applied(db), names(0, 7));
  });
}

TEST_P(MigrationTest, AnUnknownRecordedMigrationStopsTheRunBeforeAnythingApplies) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, {});
    const auto d = db.dialect();
    co_await db.execute("CREATE TABLE " + d.quote(kMigrationsTable) + " ( " + d.quote("version") +
                        " varchar(255) NOT NULL PRIMARY KEY, " + d.quote("applied_at") + " bigint NOT NULL )");
    for (const char* v : {"m20991231_000009_from_the_future", "m20991231_000010_also"}) {
      db::Statement s("INSERT INTO " + d.quote(kMigrationsTable) + " VALUES (?, 0)");
      s.bind(v);
      co_await db.execute(std::move(s));
    }
    try {
      co_await run_pending(db);
      ADD_FAILURE() << "the run succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                "Migration file of version 'm20991231_000009_from_the_future' is missing, this migration has "
                "been applied but its file is missing\n"
                "Migration file of version 'm20991231_000010_also' is missing, this migration has been "
                "applied but its file is missing");
    }
    SchemaManager m(db);
    EXPECT_FALSE(co_await m.has_column("jobs", "id"));
  });
}

db::awaitable<void> failing_up(SchemaManager& m) {
  co_await m.executor().execute("ALTER TABLE no_such_table ADD COLUMN x integer");
}

TEST_P(MigrationTest, AFailureRollsBackEverythingOnPostgresAndKeepsEarlierStepsElsewhere) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, {});
    auto list = migrator();
    list[4].up = failing_up;
    bool failed = false;
    try {
      co_await run_pending(db, list);
    } catch (const db::DatabaseError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    auto dump = co_await testing::dump_catalogue(db);
    if (GetParam() == Backend::Postgres) {
      EXPECT_TRUE(dump.empty()) << dump.size() << " tables left";
    } else {
      EXPECT_EQ(dump.size(), 37u);
      EXPECT_EQ(co_await applied(db), names(0, 4));
    }
  });
}

TEST_P(MigrationTest, AnOlderLayoutGainsItsColumnsAndTheSortKeysAreFilled) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, {});
    const auto d = db.dialect();
    auto all = migrator();
    std::vector<Migration> initial(all.begin(), all.begin() + 1);
    co_await run_pending(db, initial);
    // Take the schema back to a layout from before these columns and this index existed.
    co_await db.execute(d.drop_index("idx_devices_ip_sort_key", "devices"));
    for (const char* c : {"ip_sort_key", "ssh_username", "ssh_port"}) {
      co_await db.execute("ALTER TABLE " + d.quote("devices") + " DROP COLUMN " + d.quote(c));
    }
    co_await db.execute(d.drop_index("idx_jobs_claim", "jobs"));
    co_await db.execute("ALTER TABLE " + d.quote("jobs") + " DROP COLUMN " + d.quote("paused"));
    co_await db.execute("ALTER TABLE " + d.quote("alerts") + " DROP COLUMN " + d.quote("reopened_from_alert_id"));
    const std::vector<std::pair<std::string, std::int64_t>> devices{
        {"10.0.0.1", 167772161}, {"0.0.0.0", 0}, {"switch.example", corvantis::kNonIpv4SortKey}, {"::1", corvantis::kNonIpv4SortKey}};
    int n = 0;
    for (const auto& [ip, _] : devices) {
      db::Uuid id{};
      id.data[15] = static_cast<std::uint8_t>(++n);
      db::Statement s("INSERT INTO " + d.quote("devices") + " (" + d.quote("device_id") + ", " + d.quote("ip") +
                      ", " + d.quote("discovered_at") + ", " + d.quote("updated_at") + ") VALUES (?, ?, ?, ?)");
      s.bind(id).bind(ip).bind(std::chrono::system_clock::now()).bind(std::chrono::system_clock::now());
      co_await db.execute(std::move(s));
    }
    db::Statement job("INSERT INTO " + d.quote("jobs") + " (" + d.quote("queue_type") + ", " + d.quote("payload") +
                      ", " + d.quote("state") + ", " + d.quote("created_at") + ", " + d.quote("updated_at") +
                      ") VALUES ('discovery', ?, 'pending', ?, ?)");
    job.bind(db::Json("{}")).bind(std::chrono::system_clock::now()).bind(std::chrono::system_clock::now());
    co_await db.execute(std::move(job));

    co_await run_pending(db);

    auto rows = co_await db.query("SELECT " + d.quote("ip") + ", " + d.quote("ip_sort_key") + ", " +
                                  d.quote("ssh_username") + ", " + d.quote("ssh_port") + " FROM " + d.quote("devices"));
    EXPECT_EQ(rows.size(), devices.size());
    for (const auto& r : rows) {
      const auto ip = r.get<std::string>("ip");
      auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& p) { return p.first == ip; });
      EXPECT_NE(it, devices.end());
      if (it != devices.end()) {
        EXPECT_EQ(r.get<std::int64_t>("ip_sort_key"), it->second) << ip;
      }
      EXPECT_EQ(r.get<std::string>("ssh_username"), "");
      EXPECT_EQ(r.get<std::int64_t>("ssh_port"), 22);
    }
    auto paused = co_await db.query_one("SELECT " + d.quote("paused") + " FROM " + d.quote("jobs"));
    EXPECT_FALSE(paused.get<bool>("paused"));
    SchemaManager m(db);
    EXPECT_TRUE(co_await m.has_column("alerts", "reopened_from_alert_id"));
    // The sort key stays as it is on later runs, zeros included.
    co_await db.execute("UPDATE " + d.quote("devices") + " SET " + d.quote("ip_sort_key") + " = 0");
    co_await column_retrofit_up(m);
    auto zero = co_await db.query_one("SELECT MAX(" + d.quote("ip_sort_key") + ") AS m FROM " + d.quote("devices"));
    EXPECT_EQ(zero.get<std::int64_t>("m"), 0);
  });
}

TEST_P(MigrationTest, TheReplacedJobsIndexIsDroppedWhenFound) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, {});
    const auto d = db.dialect();
    co_await db.execute("CREATE TABLE " + d.quote("jobs") + " (" + d.quote("id") + " " +
                        d.auto_increment_primary_key() + ", " + d.quote("queue_type") + " varchar(255) NOT NULL, " +
                        d.quote("state") + " varchar(255) NOT NULL, " + d.quote("dedupe_key") + " varchar(255), " +
                        d.quote("locked_at") + " " + d.type_name(db::ColumnType::TimestampTz) + " NULL)");
    std::vector<std::string_view> cols{"queue_type", "state"};
    co_await db.execute(d.create_index("idx_jobs_dequeue", "jobs", cols, false));
    co_await run_pending(db);
    SchemaManager m(db);
    EXPECT_FALSE(co_await m.has_index("jobs", "idx_jobs_dequeue"));
    EXPECT_TRUE(co_await m.has_index("jobs", "idx_jobs_claim"));
    EXPECT_TRUE(co_await m.has_column("jobs", "paused"));
  });
}

TEST_P(MigrationTest, TeardownDropsEveryTableAndUpRebuildsThem) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, {});
    co_await run_pending(db);
    auto before = co_await testing::dump_catalogue(db);
    SchemaManager m(db);
    co_await initial_schema_down(m);
    auto after = co_await testing::dump_catalogue(db);
    EXPECT_EQ(after.size(), 1u);  // only the bookkeeping table
    co_await initial_schema_down(m);  // nothing left to drop is no error
    auto list = migrator();
    try {
      co_await list[3].down(m);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Migration Error: We Don't Do That Here");
    }
  });
}

}  // namespace migrator_test
}  // namespace corvantis::migration

// libpq and libmariadb leave OpenSSL's per-thread state on the main thread, whose thread-local
// destructors never run at exit; that is not a leak of ours. Only allocations made through
// those two libraries are excused, so a leak of our own OpenSSL use still fails the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpq.so\nleak:libmariadb.so\n"; }
