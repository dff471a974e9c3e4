// The start-up sequence through the built executable, as operators run it, on each SQL backend
// of the harness: what a first and a second start leave in the database, the events stored in
// the log store, and the context each failing step reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "migration/catalogue_test_support.hpp"

namespace corvantis::agent {
namespace startup_test {

namespace asio = boost::asio;
using db::Backend;
using ::testing::HasSubstr;
using testing::AgentOptions;
using testing::RunningAgent;

const std::string kSeeded =
    "seeded poll_intervals settings from config.toml (first run \xE2\x80\x94 nothing in the settings store yet)";
const std::string kConnected =
    "storage: connected via ConnectionRegistry (per-domain routing, see config.toml's [storage] section)";

// The [storage] section for one database at `url` (a test database of the harness or a
// SQLite file).
std::string storage_section(const std::string& url) {
  std::string entry = "name = \"main\"\n";
  if (url.starts_with("sqlite:")) {
    entry += "kind = \"sqlite\"\nfile_path = \"" + url.substr(7) + "\"\n";
  } else {
    static const std::regex form(R"(^(\w+)://(?:([^:@/]+)(?::([^@/]*))?@)?([^:/]+):(\d+)/(.+)$)");
    std::smatch m;
    if (!std::regex_match(url, m, form)) throw std::runtime_error("unexpected test URL " + url);
    entry += "kind = \"" + std::string(m[1] == "postgres" ? "postgres" : "mysql") + "\"\n";
    entry += "host = \"" + m[4].str() + "\"\nport = " + m[5].str() + "\ndatabase = \"" + m[6].str() + "\"\n";
    if (m[2].matched) entry += "username = \"" + m[2].str() + "\"\n";
    if (m[3].matched) entry += "password = \"" + m[3].str() + "\"\n";
  }
  return "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\n" + entry;
}

std::filesystem::path run_dir(std::string_view name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name(std::string("agent-") + std::string(name));
}

class StartupOnBackend : public ::testing::TestWithParam<Backend> {
 protected:
  asio::io_context io;
};

std::vector<std::string> stored_messages(asio::io_context& io, const std::string& url) {
  return db::testing::run(io, [&]() -> db::awaitable<std::vector<std::string>> {
    auto database = co_await db::connect(url, db::testing::quiet(1));
    std::vector<std::string> out;
    for (const auto& row : co_await database.query("SELECT message FROM logs ORDER BY id")) {
      out.push_back(row.get<std::string>(std::size_t{0}));
    }
    co_return out;
  });
}

std::map<std::string, std::string> catalogue(asio::io_context& io, const std::string& url) {
  return db::testing::run(io, [&]() -> db::awaitable<std::map<std::string, std::string>> {
    auto database = co_await db::connect(url, db::testing::quiet(1));
    co_return co_await migration::testing::dump_catalogue(database);
  });
}

std::optional<std::string> stored_poll_intervals(asio::io_context& io, const std::string& url) {
  return db::testing::run(io, [&]() -> db::awaitable<std::optional<std::string>> {
    auto database = co_await db::connect(url, db::testing::quiet(1));
    auto row = co_await database.query_optional("SELECT CAST(value AS " + std::string(database.dialect().text_cast_type()) +
                                                ") FROM settings WHERE " + database.dialect().quote("key") +
                                                " = 'poll_intervals'");
    if (!row) co_return std::nullopt;
    co_return row->get<std::string>(std::size_t{0});
  });
}

TEST_P(StartupOnBackend, FirstStartBuildsSeedsAndLogsSecondStartChangesNothing) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  const std::string storage = storage_section(url);

  std::map<std::string, std::string> first_schema;
  std::optional<std::string> first_document;
  {
    RunningAgent agent(run_dir("first"), {storage + "[poll_intervals]\nidentity_secs = 301\n"});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    // The log persister stores what was logged since logging started, in order.
    std::vector<std::string> messages;
    ASSERT_TRUE(agent.wait_until([&] {
      messages = stored_messages(io, url);
      return std::find(messages.begin(), messages.end(), "dashboard listening") != messages.end();
    })) << agent.out();
    const std::vector<std::string> order = {kConnected, kSeeded, "loaded profiles", "dashboard listening"};
    std::vector<std::string> seen;
    for (const auto& m : messages) {
      if (std::find(order.begin(), order.end(), m) != order.end()) seen.push_back(m);
    }
    EXPECT_EQ(seen, order);

    // A gated route needs a session; a method a path lacks answers 405 before any layer.
    const auto alerts = agent.request("GET", "/api/alerts");
    EXPECT_EQ(alerts.rfind("HTTP/1.1 401", 0), 0u) << alerts;
    EXPECT_EQ(agent.request("PATCH", "/api/users").rfind("HTTP/1.1 405", 0), 0u);

    first_schema = catalogue(io, url);
    first_document = stored_poll_intervals(io, url);
    agent.stop();
    EXPECT_THAT(agent.out(), HasSubstr(kSeeded));
  }
  first_schema.erase("corvantis_migrations");
  EXPECT_EQ(first_schema.size(), 36u);
  ASSERT_TRUE(first_document);
  EXPECT_THAT(*first_document, HasSubstr("\"identity_secs\":301"));

  // Another poll_intervals section in the file: the stored document stays, nothing is seeded.
  RunningAgent again(run_dir("second"), {storage + "[poll_intervals]\nidentity_secs = 999\n"});
  ASSERT_TRUE(again.wait_serving()) << again.err();
  again.stop();
  EXPECT_THAT(again.out(), ::testing::Not(HasSubstr("seeded poll_intervals")));
  EXPECT_THAT(again.out(), HasSubstr(kConnected));
  auto second_schema = catalogue(io, url);
  second_schema.erase("corvantis_migrations");
  EXPECT_EQ(second_schema, first_schema);
  EXPECT_EQ(stored_poll_intervals(io, url), first_document);
}

INSTANTIATE_TEST_SUITE_P(Backends, StartupOnBackend, ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::MySql),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

// The first lines of standard error of a failed start: "FATAL: {context}", a blank line,
// "Caused by:".
void expect_failed_step(RunningAgent& agent, const std::string& context) {
  EXPECT_EQ(agent.wait_exit(), 1) << context << "\n" << agent.err() << agent.out();
  EXPECT_EQ(agent.err().rfind("FATAL: " + context + "\n\nCaused by:\n", 0), 0u) << agent.err();
}

// A loopback port that a socket of the test listens on while the object lives.
struct BusyPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  BusyPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  ~BusyPort() { ::close(fd); }
};

TEST(StartupFailures, EachStepNamesItself) {
  db::testing::TempDir dir;
  asio::io_context io;

  {  // A database that cannot be opened.
    RunningAgent agent(run_dir("nodb"), {storage_section("sqlite:" + (dir.path / "missing/x.db").string())});
    expect_failed_step(agent, "initializing stores");
    EXPECT_THAT(agent.err(), HasSubstr("connecting to configured databases"));
  }

  const std::string url = "sqlite:" + (dir.path / "main.db").string();
  {  // A stored poll_intervals document that cannot be decoded fails the start.
    RunningAgent agent(run_dir("seed"), {storage_section(url)});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    agent.stop();
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect(url, db::testing::quiet(1));
      co_await database.execute(
          "UPDATE settings SET value = '{\"identity_secs\":\"soon\"}' WHERE \"key\" = 'poll_intervals'");
    });
    RunningAgent broken(run_dir("broken"), {storage_section(url)});
    expect_failed_step(broken, "reading poll_intervals settings");
  }

  {  // A stored profile whose JSON column does not read fails the start.
    const std::string profiles_url = "sqlite:" + (dir.path / "profiles.db").string();
    RunningAgent agent(run_dir("profiles-seed"), {storage_section(profiles_url)});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    agent.stop();
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect(profiles_url, db::testing::quiet(1));
      co_await database.execute(
          "INSERT INTO profiles (name, priority, match_expression, created_at, updated_at) "
          "VALUES ('p', 0, 'true', '2026-01-01 00:00:00.000000+00:00', '2026-01-01 00:00:00.000000+00:00')");
      co_await database.execute(
          "INSERT INTO profile_metrics (profile_name, name, oid, enabled, history_keep_last_success, "
          "history_keep_last_attempt, derive) VALUES ('p', 'm', '1.3', 1, 1, 1, 'null')");
    });
    RunningAgent broken(run_dir("profiles-broken"), {storage_section(profiles_url)});
    expect_failed_step(broken, "loading profiles");
  }

  {  // A port another process listens on; "dashboard listening" is logged before the bind.
    const BusyPort busy;
    AgentOptions options;
    options.port = busy.port;
    RunningAgent agent(run_dir("busy"), options);
    expect_failed_step(agent, "binding dashboard address " + agent.addr());
    EXPECT_THAT(agent.out(), HasSubstr("dashboard listening"));
  }
}

// The bind fails while background work already runs on what start-up built: the chains of a
// stored fleet are being started at that moment. The exit is the same, and (in the sanitizer
// build, whose report fails the test) none of that work meets freed start-up objects.
TEST(StartupFailures, ABusyPortEndsTheStartWhileTheFleetsChainsStart) {
  db::testing::TempDir dir;
  const std::string url = "sqlite:" + (dir.path / "fleet.db").string();
  {
    RunningAgent agent(run_dir("fleet-seed"), {storage_section(url)});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
  }
  asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await db::connect(url, db::testing::quiet(1));
    co_await database.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
        "INSERT INTO devices (device_id, ip, poll_generation, snmp_port, discovered_at, updated_at, enabled) "
        "SELECT randomblob(16), '127.0.' || (i / 250) || '.' || (i % 250 + 1), 0, 161, "
        "'2026-01-01 00:00:00.000000+00:00', '2026-01-01 00:00:00.000000+00:00', 1 FROM n");
  });
  // The moment of the failure falls differently each time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const BusyPort busy;
    AgentOptions options{storage_section(url)};
    options.port = busy.port;
    RunningAgent agent(run_dir("fleet-busy"), options);
    expect_failed_step(agent, "binding dashboard address " + agent.addr());
  }
}

// A fresh network namespace keeps net.ipv4.ping_group_range closed, as many hosts do: the
// pinger falls back to a raw ICMP socket, and only without CAP_NET_RAW does the start fail.
TEST(StartupFailures, TheIcmpPingerFallsBackToARawSocketAndFailsOnlyWithoutOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  {
    RunningAgent agent(run_dir("raw"), {"", {}, {"unshare", "-n"}});
    EXPECT_TRUE(agent.wait_until([&] { return agent.out().find("dashboard listening") != std::string::npos; }))
        << agent.err();
    EXPECT_THAT(agent.out(), HasSubstr("unprivileged ICMP socket refused; pinging through a raw ICMP socket"));
  }
  RunningAgent agent(run_dir("noraw"),
                     {"", {}, {"unshare", "-n", "setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw"}});
  expect_failed_step(agent, "creating the ICMP pinger (unprivileged SOCK_DGRAM/IPPROTO_ICMP socket)");
  EXPECT_THAT(agent.err(), HasSubstr("net.ipv4.ping_group_range"));
}

// The dashboard's log page over the running process's own events: behind the logs area, the
// start's events newest first unless "asc" is asked, a level that keeps only it and what is
// more severe, a target prefix, a search, pages, and a query string that does not read.
TEST(StartupLogs, TheLogPageShowsTheStartsOwnEvents) {
  RunningAgent agent(run_dir("logs"), {});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  EXPECT_EQ(agent.request("GET", "/api/logs").rfind("HTTP/1.1 401", 0), 0u);
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);

  const auto newest = body_of(agent.request("GET", "/api/logs?target=corvantis_agent&page_size=500", token, ""));
  const auto oldest =
      body_of(agent.request("GET", "/api/logs?target=corvantis_agent&page_size=500&sort_dir=asc", token, ""));
  const auto profiles_at = [](const std::string& b) { return b.find("\"message\":\"loaded profiles\""); };
  const auto listening_at = [](const std::string& b) { return b.find("\"message\":\"dashboard listening\""); };
  ASSERT_NE(profiles_at(newest), std::string::npos) << newest;
  ASSERT_NE(listening_at(newest), std::string::npos) << newest;
  EXPECT_LT(listening_at(newest), profiles_at(newest));
  EXPECT_LT(profiles_at(oldest), listening_at(oldest));
  EXPECT_THAT(newest, ::testing::Not(HasSubstr("\"target\":\"corvantis_migration\"")));

  const auto one = body_of(agent.request("GET", "/api/logs?search=DASHBOARD%20listening", token, ""));
  EXPECT_THAT(one, ::testing::StartsWith("{\"items\":[{\"timestamp\":\""));
  EXPECT_THAT(one, HasSubstr("\"level\":\"INFO\",\"target\":\"corvantis_agent\",\"message\":\"dashboard listening\","
                             "\"fields\":{"));
  EXPECT_THAT(one, ::testing::EndsWith("],\"total\":1}"));

  const auto warnings = body_of(agent.request("GET", "/api/logs?level=WARN&page_size=500", token, ""));
  EXPECT_THAT(warnings, HasSubstr("created the provisioned first-run administrator"));
  EXPECT_THAT(warnings, ::testing::Not(HasSubstr("\"level\":\"INFO\"")));

  const auto second = body_of(agent.request("GET", "/api/logs?page=2&page_size=1&sort_dir=asc", token, ""));
  EXPECT_THAT(second, HasSubstr("\"message\":\"Applying migration 'm20260818_000001_initial_schema'\""));

  const auto bad = agent.request("GET", "/api/logs?page_size=many", token, "");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
}

}  // namespace startup_test
}  // namespace corvantis::agent
