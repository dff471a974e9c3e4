// The connection registry with real databases (its migrations are this module's), the
// TimescaleDB step against a recording connection, and the SQLite busy test.
#include <gtest/gtest.h>

#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {
namespace registry_test {

namespace asio = boost::asio;
using db::Backend;
using db::ConnectionRegistry;

db::ConnectOptions with_migrations() { return connect_options(); }

bootstrap::DatabaseConnConfig entry(std::string name, bootstrap::DbKind kind) {
  bootstrap::DatabaseConnConfig e;
  e.name = std::move(name);
  e.kind = kind;
  return e;
}

// The entry that reaches the database behind a test URL ("scheme://user[:pw]@host:port/db").
bootstrap::DatabaseConnConfig entry_for_url(std::string name, bootstrap::DbKind kind, const std::string& url) {
  auto e = entry(std::move(name), kind);
  auto rest = url.substr(url.find("://") + 3);
  auto at = rest.find('@');
  auto user = rest.substr(0, at);
  if (auto c = user.find(':'); c != std::string::npos) {
    e.password = user.substr(c + 1);
    user = user.substr(0, c);
  }
  e.username = user;
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  e.database = rest.substr(slash + 1);
  e.host = hostport.substr(0, hostport.find(':'));
  e.port = static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.find(':') + 1)));
  return e;
}

db::awaitable<bool> has_table(db::Database& db, std::string table) {
  SchemaManager m(db);
  co_return co_await m.has_column(table, "id");
}

TEST(Registry, WithoutDatabasesOneMigratedMemoryDatabaseServesEveryDomain) {
  asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    bootstrap::StorageConfig storage;
    storage.default_database = "ignored";  // not read without databases
    auto reg = co_await ConnectionRegistry::connect(storage, with_migrations());
    EXPECT_EQ(reg.connections().size(), 1u);
    EXPECT_TRUE(reg.connections().contains(std::string(db::kImplicitMemoryDatabase)));
    auto jobs = reg.sql_for(Domain::Jobs);
    for (Domain d : kAllDomains) {
      EXPECT_FALSE(reg.configured_name_for(d)) << as_str(d);
      EXPECT_TRUE(reg.sql_for(d).same_pool(jobs));
    }
    EXPECT_EQ(jobs.options().max_connections, 1u);
    // Work through one domain's handle is visible through another's.
    co_await jobs.execute("INSERT INTO \"queue_control\" (\"queue_type\", \"paused\") VALUES ('discovery', 1)");
    auto alerts = reg.sql_for(Domain::Alerts);
    auto row = co_await alerts.query_one("SELECT COUNT(*) AS n FROM \"queue_control\"");
    EXPECT_EQ(row.get<std::int64_t>("n"), 1);
    EXPECT_EQ((co_await alerts.query_one("PRAGMA foreign_keys")).get<std::int64_t>(std::size_t{0}), 1);
  });
}

TEST(Registry, RoutesDomainsAndLeavesUnusedEntriesUntouched) {
  // The death check below runs with the blocking threads alive: re-execute instead of fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  db::testing::TempDir dir;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    bootstrap::StorageConfig storage;
    storage.databases.push_back(entry("main", bootstrap::DbKind::Memory));
    auto second = entry("second", bootstrap::DbKind::Memory);
    second.pool_max_connections = 9;  // a memory pool always has one connection
    storage.databases.push_back(second);
    auto file = entry("file", bootstrap::DbKind::Sqlite);
    file.file_path = (dir.path / "routed.db").string();
    storage.databases.push_back(file);
    // Never contacted: nothing listens on port 1.
    auto unused = entry("unused", bootstrap::DbKind::Postgres);
    unused.host = "127.0.0.1";
    unused.port = 1;
    unused.database = "x";
    unused.username = "x";
    storage.databases.push_back(unused);
    auto ch = entry("ch", bootstrap::DbKind::ClickHouse);
    ch.host = "127.0.0.1";
    ch.username = "";
    ch.password = "secret";
    storage.databases.push_back(ch);
    storage.default_database = "main";
    storage.routing[Domain::Alerts] = "second";
    storage.routing[Domain::Jobs] = "file";
    storage.routing[Domain::Logs] = "ch";

    auto reg = co_await ConnectionRegistry::connect(storage, with_migrations());
    EXPECT_EQ(reg.connections().size(), 4u);
    EXPECT_FALSE(reg.connections().contains("unused"));
    EXPECT_EQ(reg.configured_name_for(Domain::Alerts), "second");
    EXPECT_EQ(reg.configured_name_for(Domain::Settings), "main");
    auto main = reg.sql_for(Domain::Settings), other = reg.sql_for(Domain::Alerts);
    EXPECT_FALSE(main.same_pool(other));
    EXPECT_EQ(other.options().max_connections, 1u);
    // Two memory entries are two databases.
    co_await main.execute("INSERT INTO \"queue_control\" (\"queue_type\") VALUES ('a')");
    auto n = co_await other.query_one("SELECT COUNT(*) AS n FROM \"queue_control\"");
    EXPECT_EQ(n.get<std::int64_t>("n"), 0);
    // The file database was created, migrated and set up.
    auto jobs = reg.sql_for(Domain::Jobs);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "routed.db"));
    EXPECT_EQ(jobs.options().max_connections, 64u);
    EXPECT_TRUE(co_await has_table(jobs, "jobs"));
    EXPECT_EQ((co_await jobs.query_one("PRAGMA journal_mode")).get<std::string>(std::size_t{0}), "wal");
    EXPECT_EQ((co_await jobs.query_one("PRAGMA synchronous")).get<std::int64_t>(std::size_t{0}), 1);
    auto logs = reg.for_domain(Domain::Logs);
    const auto* clickhouse = std::get_if<db::ClickHouseConnection>(&logs);
    EXPECT_TRUE(clickhouse != nullptr);
    if (clickhouse) {
      EXPECT_EQ(clickhouse->url, "http://127.0.0.1:8123");
      EXPECT_FALSE(clickhouse->user);  // empty values are not set
      EXPECT_EQ(clickhouse->password, "secret");
    }
    EXPECT_DEATH(reg.sql_for(Domain::Logs),
                 "domain Logs resolved to a ClickHouse connection — Config::validate should already have "
                 "rejected this configuration");
  });
}

TEST(Registry, SqliteEntriesWithoutAUsablePathFailWithTheirEntryName) {
  asio::io_context io;
  struct Case {
    std::optional<std::string> path;
    std::vector<std::string> chain_start;
  };
  const std::vector<Case> cases{
      {std::nullopt, {"storage.databases[\"s\"]: missing file_path — should have been caught by Config::validate"}},
      {std::string(""), {"storage.databases[\"s\"]: connecting to sqlite ", "the SQLite database path is empty"}},
      {std::string("/nonexistent-dir/x.db"), {"storage.databases[\"s\"]: connecting to sqlite /nonexistent-dir/x.db"}},
  };
  for (const auto& c : cases) {
    bootstrap::StorageConfig storage;
    auto e = entry("s", bootstrap::DbKind::Sqlite);
    e.file_path = c.path;
    storage.databases.push_back(e);
    storage.default_database = "s";
    try {
      db::testing::run(io, [&]() -> db::awaitable<void> {
        co_await ConnectionRegistry::connect(storage, with_migrations());
      });
      ADD_FAILURE() << "connected";
    } catch (const Error& err) {
      ASSERT_GE(err.chain().size(), c.chain_start.size());
      for (std::size_t i = 0; i < c.chain_start.size(); ++i) EXPECT_EQ(err.chain()[i], c.chain_start[i]);
    }
  }
}

TEST(Registry, SqliteBusyTimeoutsSaturateInsteadOfOverflowing) {
  asio::io_context io;
  db::testing::TempDir dir;
  const std::vector<std::pair<std::uint64_t, std::int64_t>> cases{
      {0, 0}, {5, 5000}, {UINT64_MAX, 2147483647}, {9223372036854775807ull, 2147483647}};
  for (const auto& [secs, want_ms] : cases) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      bootstrap::StorageConfig storage;
      auto e = entry("s", bootstrap::DbKind::Sqlite);
      e.file_path = (dir.path / ("b" + std::to_string(want_ms) + ".db")).string();
      e.sqlite_busy_timeout_secs = secs;
      storage.databases.push_back(e);
      storage.default_database = "s";
      const db::ConnectOptions no_migrations;
      auto reg = co_await ConnectionRegistry::connect(storage, no_migrations);
      auto db = reg.sql_for(Domain::Jobs);
      auto row = co_await db.query_one("PRAGMA busy_timeout");
      EXPECT_EQ(row.get<std::int64_t>(std::size_t{0}), want_ms) << secs;
    });
  }
}

class RegistryServerTest : public ::testing::TestWithParam<Backend> {};
INSTANTIATE_TEST_SUITE_P(Servers, RegistryServerTest, ::testing::Values(Backend::Postgres, Backend::MySql),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

TEST_P(RegistryServerTest, ServerDatabasesAreConnectedMigratedAndLeftPlainWithoutTimescale) {
  asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  const auto kind = GetParam() == Backend::Postgres ? bootstrap::DbKind::Postgres : bootstrap::DbKind::MySql;
  logging::Capture capture;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    bootstrap::StorageConfig storage;
    auto e = entry_for_url("srv", kind, url);
    e.pool_max_connections = 3;
    storage.databases.push_back(e);
    storage.default_database = "srv";
    auto reg = co_await ConnectionRegistry::connect(storage, with_migrations());
    auto db = reg.sql_for(Domain::Devices);
    EXPECT_EQ(db.options().max_connections, 3u);
    EXPECT_TRUE(co_await has_table(db, "device_metric_history"));
  });
  // No TimescaleDB on this server: the step ends silently.
  for (const auto& ev : capture.events()) EXPECT_FALSE(ev.message.starts_with("timescaledb:")) << ev.message;

  // The second of two databases failing fails the whole connect.
  bootstrap::StorageConfig storage;
  storage.databases.push_back(entry_for_url("srv", kind, url));
  auto bad = entry_for_url("bad", kind, url);
  bad.port = 1;
  storage.databases.push_back(bad);
  storage.default_database = "srv";
  storage.routing[Domain::Logs] = "bad";
  EXPECT_THROW(db::testing::run(io, [&]() -> db::awaitable<void> {
                 co_await ConnectionRegistry::connect(storage, with_migrations());
               }),
               Error);
}

TEST(Registry, MemoryUrlsCountUpAndTheImplicitNameIsNeverAConfiguredName) {
  auto a = db::memory_database_url(), b = db::memory_database_url();
  const std::string prefix = "sqlite:file:corvantis-memory-db-", suffix = "?mode=memory&cache=shared";
  ASSERT_TRUE(a.starts_with(prefix) && a.ends_with(suffix));
  auto num = [&](const std::string& u) { return std::stoull(u.substr(prefix.size(), u.size() - prefix.size() - suffix.size())); };
  EXPECT_EQ(num(b), num(a) + 1);

  asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    bootstrap::StorageConfig storage;
    storage.databases.push_back(entry(std::string(db::kImplicitMemoryDatabase), bootstrap::DbKind::Memory));
    storage.default_database = std::string(db::kImplicitMemoryDatabase);
    const db::ConnectOptions no_migrations;
    auto reg = co_await ConnectionRegistry::connect(storage, no_migrations);
    EXPECT_FALSE(reg.configured_name_for(Domain::Jobs));
  });
  EXPECT_THROW(db::testing::run(io, [&]() -> db::awaitable<void> { co_await db::open_memory_keepalive("memory"); }),
               Error);
}

// ---- TimescaleDB step -------------------------------------------------------------------------

// Records every statement; answers the extension probe as told and fails chosen statements.
class Recorder final : public db::Executor {
 public:
  std::vector<std::string> sent;
  bool extension = false;
  std::string fail_prefix;
  db::Backend backend() const noexcept override { return Backend::Postgres; }
  db::awaitable<db::QueryResult> run(db::Statement s) override {
    sent.push_back(s.sql());
    if (!fail_prefix.empty() && s.sql().starts_with(fail_prefix)) {
      fail_prefix.clear();  // only the first match fails
      throw Error("permission denied");
    }
    db::QueryResult r;
    if (s.sql().starts_with("SELECT 1 FROM pg_extension") && extension) {
      r.rows.emplace_back(std::make_shared<std::vector<std::string>>(1, "?column?"), std::vector<db::Value>{std::int64_t{1}});
    }
    co_return r;
  }
  db::awaitable<void> run_script(std::string s) override {
    co_await run(db::Statement(std::move(s)));
  }
};

const std::string kProbe = "SELECT 1 FROM pg_extension WHERE extname = 'timescaledb'";

std::vector<std::string> conversion(const std::string& t, const std::string& c) {
  return {"ALTER TABLE \"" + t + "\" DROP CONSTRAINT IF EXISTS \"" + t + "_pkey\"",
          "SELECT create_hypertable('" + t + "', '" + c + "', if_not_exists => true, migrate_data => true)",
          "ALTER TABLE \"" + t + "\" SET (timescaledb.compress, timescaledb.compress_orderby = '" + c + " DESC')",
          "SELECT add_compression_policy('" + t + "', INTERVAL '7 days', if_not_exists => true)"};
}

TEST(Timescale, WithoutTheExtensionTheStepProbesTriesToCreateItAndStops) {
  asio::io_context io;
  Recorder r;
  logging::Capture capture;
  db::testing::run(io, [&]() -> db::awaitable<void> { co_await db::timescaledb_step(r); });
  EXPECT_EQ(r.sent, (std::vector<std::string>{kProbe, "CREATE EXTENSION IF NOT EXISTS timescaledb", kProbe}));
  EXPECT_TRUE(capture.events().empty());
}

TEST(Timescale, WithTheExtensionBothTablesAreConvertedAndAFailureIsLoggedPerTable) {
  asio::io_context io;
  Recorder r;
  r.extension = true;
  r.fail_prefix = "SELECT create_hypertable('device_metric_history'";
  logging::Capture capture;
  db::testing::run(io, [&]() -> db::awaitable<void> { co_await db::timescaledb_step(r); });
  auto dmh = conversion("device_metric_history", "last_observed_at");
  auto logs = conversion("logs", "ts");
  std::vector<std::string> want{kProbe, dmh[0], dmh[1]};
  want.insert(want.end(), logs.begin(), logs.end());
  EXPECT_EQ(r.sent, want);
  auto warn = capture.find("timescaledb: could not convert table into a hypertable, continuing as plain Postgres");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].target, "corvantis_db");
  EXPECT_EQ(warn[0].field("table"), "device_metric_history");
  EXPECT_EQ(warn[0].field("error"), "permission denied");
  auto info = capture.find("timescaledb: table is now a compressed hypertable");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("table"), "logs");

  // Failures of the compression statements are ignored.
  Recorder quiet;
  quiet.extension = true;
  quiet.fail_prefix = "ALTER TABLE \"logs\" SET";
  logging::Capture c2;
  db::testing::run(io, [&]() -> db::awaitable<void> { co_await db::timescaledb_step(quiet); });
  EXPECT_EQ(c2.find("timescaledb: table is now a compressed hypertable").size(), 2u);
}

// ---- SQLite busy test ------------------------------------------------------------------------

TEST(SqliteBusy, MarkersAnywhereInTheChainInAnyCase) {
  struct Case {
    std::vector<std::string> chain;
    bool busy;
  };
  const std::vector<Case> cases{
      {{"storing trap", "inserting", "database is locked"}, true},
      {{"SQLITE_BUSY: retry later"}, true},
      {{"Database Table Is Locked"}, true},
      {{"the database was locked"}, false},
      {{"busy"}, false},
      {{"duplicate key value violates unique constraint \"devices_pkey\""}, false},
      {{""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_sqlite_busy(Error(c.chain)), c.busy) << c.chain.back();
}

TEST(SqliteBusy, ARealLockedFileIsRecognisedThroughAddedContext) {
  asio::io_context io;
  db::testing::TempDir dir;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    db::SqliteOptions s;
    s.filename = (dir.path / "locked.db").string();
    s.journal_mode = "WAL";
    db::PoolOptions o;
    auto holder = co_await db::connect_sqlite(s, o);
    co_await holder.execute("CREATE TABLE t (x integer)");
    s.busy_timeout = std::chrono::milliseconds(0);  // fail at once, as a busy timeout of 0 does
    auto writer = co_await db::connect_sqlite(s, o);
    auto tx = co_await holder.begin();
    co_await tx.execute("INSERT INTO t VALUES (1)");
    std::optional<Error> failure;
    try {
      co_await writer.execute("INSERT INTO t VALUES (2)");
    } catch (...) {
      failure = current_exception_as_error().context("inserting").context("storing a trap");
    }
    EXPECT_TRUE(failure.has_value());
    if (failure) {
      EXPECT_TRUE(db::is_sqlite_busy(*failure)) << failure->report();
    }
    co_await tx.rollback();
  });
}

}  // namespace registry_test
}  // namespace corvantis::migration
