// Store initialisation in process: the job-pool check, the secret key's three outcomes, the
// Cassandra and ClickHouse schemas of routed domains (against the protocol fixtures, since
// Debian ships neither server) and the context of each failure.
#include "agent/stores.hpp"

#include "alerts/cassandra_store.hpp"
#include "devices/cassandra_metric_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "clickhouse/schema.hpp"
#include "clickhouse/test_fixture_http_server.hpp"
#include "cql/schema.hpp"
#include "cql/test_fixture_server.hpp"
#include "db/blocking.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"

namespace corvantis::agent {
namespace stores_test {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using bootstrap::DatabaseConnConfig;
using bootstrap::DbKind;

// Leaving out `pool` keeps the field unset, which the check counts as 64. That differs from an
// explicit 0, which is taken as a pool of no connections.
DatabaseConnConfig sqlite_entry(std::string name, std::string file, std::optional<std::uint32_t> pool = {}) {
  DatabaseConnConfig e;
  e.name = std::move(name);
  e.kind = DbKind::Sqlite;
  e.file_path = std::move(file);
  e.pool_max_connections = pool;
  return e;
}

// Points an entry at a protocol fixture on the loopback address. No username or password is filled
// in, so the Cassandra hook sets no credentials.
DatabaseConnConfig server_entry(std::string name, DbKind kind, std::uint16_t port, std::string database) {
  DatabaseConnConfig e;
  e.name = std::move(name);
  e.kind = kind;
  e.host = "127.0.0.1";
  e.port = port;
  e.database = std::move(database);
  return e;
}

// The first entry becomes the default database, so a domain that `routing` does not name ends up
// there. `entries` must not be empty, because front() is called on it.
bootstrap::Config with_databases(std::vector<DatabaseConnConfig> entries,
                                 std::vector<std::pair<Domain, std::string>> routing = {}) {
  auto config = bootstrap::Config::defaults();
  // Has to come before the next line, which moves the entries away.
  config.storage.default_database = entries.front().name;
  config.storage.databases = std::move(entries);
  for (auto& [domain, name] : routing) config.storage.routing[domain] = name;
  return config;
}

TEST(JobPoolCheck, ComparesTheJobsDatabasePoolWithTheConcurrencySum) {
  auto defaults = bootstrap::Config::defaults().concurrency;  // sums to 64
  auto plus_one = defaults;
  plus_one.discovery += 1;
  // A sum of 1 is the smallest that exceeds a pool of 0, which shows that 0 is compared as it
  // stands and not replaced by the default.
  const bootstrap::ConcurrencyConfig just_one{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::string name;
    std::vector<DatabaseConnConfig> databases;
    std::vector<std::pair<Domain, std::string>> routing;
    bootstrap::ConcurrencyConfig concurrency;
    std::optional<std::string> jobs_database;
    std::optional<PoolShortfall> expected;
  };
  // Two rows would report a shortfall if the lookup were looser. With jobs on "queue", its pool of
  // 100 holds the sum of 65 although "main" has only 1; and "Main" with a pool of 1 is never
  // compared, because the name asked for is "main".
  const std::vector<Case> cases = {
      {"implicit database: no check", {sqlite_entry("main", "x")}, {}, plus_one, std::nullopt, std::nullopt},
      {"defaults fit the default pool", {sqlite_entry("main", "x")}, {}, defaults, "main", std::nullopt},
      {"65 over an unset pool", {sqlite_entry("main", "x")}, {}, plus_one, "main", PoolShortfall{"main", 64, 65}},
      {"a pool of 0", {sqlite_entry("main", "x", 0)}, {}, just_one, "main", PoolShortfall{"main", 0, 1}},
      {"equal is enough", {sqlite_entry("main", "x", 65)}, {}, plus_one, "main", std::nullopt},
      {"another database's pool is not looked at",
       {sqlite_entry("main", "x", 1), sqlite_entry("queue", "y", 100)},
       {{Domain::Jobs, "queue"}},
       plus_one,
       "queue",
       std::nullopt},
      {"names compare byte for byte", {sqlite_entry("Main", "x", 1)}, {}, plus_one, "main", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = with_databases(c.databases, c.routing);
    config.concurrency = c.concurrency;
    std::optional<std::string_view> jobs;
    // The view borrows the string of the case, which outlives the call.
    if (c.jobs_database) jobs = *c.jobs_database;
    EXPECT_EQ(job_pool_shortfall(config, jobs), c.expected);
  }
}

// Runs the coroutines under test on a small thread pool while the test thread blocks on their
// result. The protocol fixtures use the same pool, so they answer while init_stores is waiting for
// them.
class InitStoresTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  // The threads of the blocking database calls, drained before the pool goes: such a thread
  // holds work on the pool until its completion is posted, a moment after the awaiting task
  // resumed, and the test can end within that moment (stop() and join() do not wait for the
  // work). A pool destroyed under that hold is written after it was freed; under load a later
  // test of the same process crashed on it.
  db::BlockingThreads blocking;
  db::testing::TempDir dir;

  // A failure shows its whole chain of causes, not only the outermost context.
  template <class T>
  T run(asio::awaitable<T> a) {
    try {
      // get() blocks the test thread until the coroutine ends and rethrows here whatever it threw.
      return asio::co_spawn(pool, std::move(a), asio::use_future).get();
    } catch (const Error& e) {
      ADD_FAILURE() << e.report();
      // Thrown on after the report, since there is no T to return; the test body ends at the call.
      throw;
    }
  }
  // Does not go through run(), which would record the expected error as a test failure. If
  // init_stores succeeds, the failure is recorded here and a placeholder error is returned so that
  // the caller still has a value to inspect.
  Error failure_of(const bootstrap::Config& config) {
    try {
      asio::co_spawn(pool, init_stores(config), asio::use_future).get();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "init_stores succeeded";
    return Error("succeeded");
  }
  std::string file(std::string_view name) const { return (dir.path / name).string(); }

  ~InitStoresTest() override {
    ::unsetenv("CORVANTIS_SECRET_KEY");
    // stop() comes first because join() alone would wait for outstanding work, such as a fixture
    // server still listening, to finish.
    pool.stop();
    pool.join();
    blocking.drain();
  }
};

// Runs the whole start-up once for each state of the key and compares the agent's log events as
// one ordered list, then queries some of the stores.
TEST_F(InitStoresTest, ReportsTheSecretKeyAndTheJobPoolAndBuildsTheStores) {
  struct Case {
    std::optional<std::string> key;
    std::vector<std::pair<logging::Level, std::string>> key_events;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       {{logging::Level::Info, "CORVANTIS_SECRET_KEY configured \xE2\x80\x94 SNMPv3 credentials can be stored"}}},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       {{logging::Level::Warn,
         "CORVANTIS_SECRET_KEY is set but invalid (CORVANTIS_SECRET_KEY must decode to exactly 32 bytes (got 24)) "
         "\xE2\x80\x94 SNMPv3/SSH credentials and other encrypted secrets will be rejected until this is fixed"}}},
  };
  // The pool of 10 lies below the default sum of 64, so the pool warning is expected in each case.
  // The cases share one file, so the second and third start-ups open a database that is already
  // migrated.
  auto config = with_databases({sqlite_entry("main", file("main.db"), 10)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("unset"));
    if (c.key) {
      ::setenv("CORVANTIS_SECRET_KEY", c.key->c_str(), 1);
    } else {
      ::unsetenv("CORVANTIS_SECRET_KEY");
    }
    // Created before init_stores runs, and anew for each case, so the list holds the events of
    // this start-up alone.
    logging::Capture capture;
    const Stores stores = run(init_stores(config));

    std::vector<std::pair<logging::Level, std::string>> got;
    for (const auto& e : capture.events()) {
      // Events with other targets are left out, so what other subsystems log cannot disturb the
      // exact comparison.
      if (e.target == "corvantis_agent") got.emplace_back(e.level, e.message);
    }
    auto expected = std::vector<std::pair<logging::Level, std::string>>{
        {logging::Level::Info,
         "storage: connected via ConnectionRegistry (per-domain routing, see config.toml's [storage] section)"}};
    // The key's events belong between the connect message and the pool warning, the order in which
    // init_stores reports them. The unset key adds none.
    expected.insert(expected.end(), c.key_events.begin(), c.key_events.end());
    expected.emplace_back(
        logging::Level::Warn,
        "storage.databases[\"main\"].pool_max_connections (10) is smaller than the sum of concurrency.* (64) "
        "\xE2\x80\x94 worker pools will silently block waiting for a free connection instead of hitting the "
        "throughput concurrency.* implies; raise pool_max_connections to at least the concurrency sum");
    EXPECT_EQ(got, expected);
    const auto warning = capture.find(expected.back().second);
    // Stops the test here if the warning is missing, since the next line indexes the first match.
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                     {"database", "main"}, {"pool_max_connections", "10"}, {"concurrency_sum", "64"}}));

    // Every store exists and reaches the migrated database.
    ASSERT_TRUE(stores.queue && stores.devices && stores.metrics && stores.discovery_configs && stores.logs && stores.settings &&
                stores.maintenance_windows && stores.notification_rules && stores.notification_channels &&
                stores.topology_rules && stores.group_alert_rules && stores.alerts);
    // On an empty database these reads return nothing, but they still need their tables, so a
    // migration that did not run would show up as an error.
    EXPECT_EQ(run(stores.settings->get_poll_intervals()), std::nullopt);
    EXPECT_EQ(run(stores.alerts->query_alerts(alerts::AlertQuery())).total, 0u);
    EXPECT_TRUE(run(stores.discovery_configs->list()).empty());
  }
}

// Routes two domains to one Cassandra entry and leaves the others on SQLite, then checks the store
// classes, the exact statements and the number of connections.
TEST_F(InitStoresTest, CassandraSchemasRunForEachDomainRoutedThereOnOneSession) {
  cql::testing::FixtureServer cassandra{pool.get_executor()};
  const auto config = with_databases(
      {sqlite_entry("main", file("main.db")), server_entry("cass", DbKind::Cassandra, cassandra.port(), "corvantis")},
      {{Domain::DeviceMetrics, "cass"}, {Domain::Alerts, "cass"}});
  // Both schemas are ensured, then both stores are built over the one session.
  const auto stores = run(init_stores(config));
  // The cast gives null for the SQL store, so this tells which branch init_stores took.
  EXPECT_NE(std::dynamic_pointer_cast<devices::CassandraMetricStore>(stores.metrics), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<alerts::CassandraAlertStore>(stores.alerts), nullptr);

  std::vector<std::string> expected;
  // Each domain sends the keyspace statement and USE before its own tables, so both appear twice.
  // Metrics come first because init_stores handles them before alerts.
  for (const auto* statements : {&cql::metric_schema_statements(), &cql::alert_schema_statements()}) {
    expected.push_back(cql::keyspace_statement("corvantis"));
    expected.push_back("USE corvantis");
    expected.insert(expected.end(), statements->begin(), statements->end());
  }
  EXPECT_EQ(cassandra.statements(), expected);
  // Two schema runs over one accepted connection show that both domains got the session the
  // registry opened for the entry.
  EXPECT_EQ(cassandra.connections_accepted(), 1);
  cassandra.drop_connections();
}

TEST_F(InitStoresTest, ARefusedCassandraStatementStopsWithItsDomain) {
  cql::testing::FixtureServer cassandra{pool.get_executor()};
  cassandra.set_handler([](const cql::testing::RecordedRequest& r) -> std::optional<cql::testing::FixtureReply> {
    // Refuses a single alert index, so the failure comes in the middle of the alert schema, after
    // the connection and the keyspace have succeeded.
    if (r.statement.find("alerts_device_id_idx") != std::string::npos) {
      return cql::testing::FixtureReply::error(0x2300, "no indexer");
    }
    return std::nullopt;
  });
  const auto config = with_databases(
      {sqlite_entry("main", file("main.db")), server_entry("cass", DbKind::Cassandra, cassandra.port(), "corvantis")},
      {{Domain::Alerts, "cass"}});
  const auto e = failure_of(config);
  ASSERT_GE(e.chain().size(), 2u);
  // The chain runs from the outermost context to the cause: the step and its domain first, then
  // the server's own message.
  EXPECT_EQ(e.chain()[0], "ensuring Cassandra schema for the alerts domain");
  EXPECT_THAT(e.chain()[1], HasSubstr("no indexer"));
  // The metric domain stays on SQL: only the alert schema was sent.
  EXPECT_EQ(cassandra.statements().front(), cql::keyspace_statement("corvantis"));
  // The keyspace statement is common to both schemas and proves nothing about metrics, so the
  // check looks for the first statement that belongs to the metric schema.
  EXPECT_THAT(cassandra.statements(), ::testing::Not(::testing::Contains(cql::metric_schema_statements().front())));
  cassandra.drop_connections();
}

// Covers one start-up that succeeds and one that is refused against the same server, with a log
// entry written in between.
TEST_F(InitStoresTest, ClickHouseLogsGetTheirTableAndTheClickHouseStore) {
  clickhouse::testing::HttpFixtureServer server{pool.get_executor()};
  const auto config = with_databases(
      {sqlite_entry("main", file("main.db")), server_entry("ch", DbKind::ClickHouse, server.port(), "corvantis")},
      {{Domain::Logs, "ch"}});
  const Stores stores = run(init_stores(config));
  auto requests = server.requests();
  // One request in all: the table statement. Building the store sends nothing, so the second
  // request further down can only come from append().
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, clickhouse::logs_table_statement());
  // The database name travels in a header, so it is checked apart from the statement in the body.
  EXPECT_EQ(requests[0].header("X-ClickHouse-Database"), "corvantis");

  logging::LogEntry entry;
  entry.level = "INFO";
  entry.target = "t";
  entry.message = "stored";
  run(stores.logs->append(entry));
  requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // For an insert the statement is in the query parameter and not in the body, unlike the table
  // statement above.
  EXPECT_THAT(requests[1].query_param("query").value_or(""), HasSubstr("INSERT INTO logs"));

  // Installed only after the first start-up has succeeded. From here each request gets a 500, so
  // the second init_stores fails at its schema request.
  server.set_handler([](const clickhouse::testing::RecordedHttpRequest&) {
    return clickhouse::testing::HttpFixtureReply{500, "Code: 516. Authentication failed"};
  });
  const auto e = failure_of(config);
  ASSERT_GE(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[0], "ensuring ClickHouse schema for the logs domain");
  EXPECT_THAT(e.chain()[1], HasSubstr("Authentication failed"));
}

TEST_F(InitStoresTest, ADatabaseThatCannotBeOpenedFailsTheConnectStep) {
  // SQLite creates a missing file but not a missing folder, so opening fails before any later step
  // of init_stores is reached.
  const auto e = failure_of(with_databases({sqlite_entry("main", file("missing-folder/main.db"))}));
  ASSERT_GE(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[0], "connecting to configured databases");
  // The cause names the entry by its configured name, so an operator with several databases can
  // tell which one failed.
  EXPECT_THAT(e.chain()[1], HasSubstr("storage.databases[\"main\"]: connecting to sqlite"));
}

}  // namespace stores_test
}  // namespace corvantis::agent
