// A write the database cannot make (here: SQLite finds the disk full) is the server's fault on
// every write route: 500 with a correlation id that the log's error line carries with the
// engine's text, never a 4xx (a client does not retry those) and never the engine's text in the
// answer; nothing of the request is stored, and the same request goes through once the disk
// has room again. Through the route table over the real stores of one SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "alerts/store.hpp"
#include "auth/session.hpp"
#include "auth/store.hpp"
#include "config_store/discovery_config.hpp"
#include "config_store/topology_rules.hpp"
#include "core/random_uuid.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"
#include "topology/store.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace store_failures_test {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using http::Status;
using http::Verb;

struct FullDiskApi {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  std::optional<db::Database> database;
  AppState state;
  http::Router router;
  std::string cookie;
  std::string role_id;
  std::string alert_id;

  FullDiskApi() {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto db = co_await migration::testing::connect_migrated_sqlite(tmp.path / "full.db");
      auto auth = auth::SqlAuthStore::create(db);
      const auto admin = co_await auth->create_user("admin", "admin-password", true, false, std::nullopt);
      cookie = std::string(auth::kSessionCookieName) + "=" + co_await auth->create_session(admin.id, std::chrono::hours(1));
      const auto role = co_await auth->create_role("ops", {});
      role_id = boost::uuids::to_string(role.id);
      auto alerts = alerts::SqlAlertStore::create(db);
      alerts::Alert alert;
      alert.id = random_uuid();
      alert.device_id = random_uuid();
      alert.device_ip = "10.0.0.1";
      alert.name = "cpu";
      alert.message = "cpu high";
      alert.first_seen = alert.last_seen = std::chrono::system_clock::now();
      co_await alerts->upsert_alert(alert);
      alert_id = boost::uuids::to_string(alert.id);
      state.auth = auth;
      state.alerts = alerts;
      state.discovery_configs = config_store::SqlDiscoveryConfigStore::create(db, secret::testing::key(1));
      state.topology_rules = config_store::SqlTopologyRuleStore::create(db);
      state.topology = topology::SqlTopologyStore::create(db);
      database.emplace(std::move(db));
    });
    router = api_router(state, testing::open_gates());
  }

  http::Response send(Verb method, const std::string& target, const std::string& body) {
    http::Request request(method, target);
    request.message.set("cookie", cookie);
    request.message.set("content-type", "application/json");
    request.message.body() = body;
    return db::testing::run(io, [&]() -> boost::asio::awaitable<http::Response> {
      co_return co_await router.handle(std::move(request));
    });
  }

  std::int64_t count(const std::string& sql) {
    return db::testing::run(io, [&]() -> db::awaitable<std::int64_t> {
      auto row = co_await database->query_one(db::Statement(sql));
      co_return row.get<std::int64_t>(std::size_t{0});
    });
  }

  // The file may not grow past `pages` (SQLite keeps the limit on the connection that writes,
  // which a pragma reaches); a write that needs a new page then fails with SQLITE_FULL, as on
  // a full disk. A limit below the file's size counts as its size.
  void limit_pages(std::int64_t pages) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      co_await database->execute(db::Statement("PRAGMA max_page_count = " + std::to_string(pages)));
    });
  }
};

// What the request itself got wrong stays a 400 with the store's text, beside the failures
// above: a taken name, a role that does not exist, a comment on an alert that does not.
TEST(StoreFailures, WhatTheRequestGotWrongStaysTheClientsMistake) {
  FullDiskApi api;
  ASSERT_EQ(api.send(Verb::post, "/api/roles", R"({"name":"admins"})").status(), Status::ok);
  const std::string unknown = "00000000-0000-4000-8000-000000000009";
  struct Case {
    Verb method;
    std::string target, body;
    std::string answer;  // empty: any text but the internal-error one
  };
  const std::vector<Case> cases = {
      {Verb::put, "/api/roles/" + api.role_id, R"({"name":" admins "})", "role 'admins' is already taken"},
      {Verb::post, "/api/users", R"({"username":"admin","password":"long-enough-1"})",
       "username 'admin' is already taken"},
      {Verb::post, "/api/users", R"({"username":"new","password":"long-enough-1","role_id":")" + unknown + R"("})", ""},
      {Verb::post, "/api/alerts/" + unknown + "/comments", R"({"text":"x"})", "no such alert '" + unknown + "'"},
  };
  logging::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const auto answer = api.send(c.method, c.target, c.body);
    EXPECT_EQ(answer.status(), Status::bad_request);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body(), c.answer);
    }
    EXPECT_THAT(std::string(answer.body()), Not(HasSubstr("internal server error")));
  }
  EXPECT_TRUE(capture.find("internal request failure").empty());
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM users"), 1);
}

TEST(StoreFailures, AFullDiskIsTheServersFaultOnEveryWriteRoute) {
  FullDiskApi api;
  // Each request carries a text far larger than a page, so its write needs new pages; each its
  // own, so that none is refused as taken once the disk has room again.
  const auto big = [](char c) { return std::string(64 * 1024, c); };
  struct Case {
    std::string what;
    Verb method;
    std::string target;
    std::string body;
    std::string stored;  // counts the rows the request would leave
  };
  const std::vector<Case> cases = {
      {"role creation", Verb::post, "/api/roles", R"({"name":")" + big('a') + R"("})",
       "SELECT COUNT(*) FROM roles WHERE name <> 'ops'"},
      {"role change", Verb::put, "/api/roles/" + api.role_id, R"({"name":")" + big('b') + R"(","permissions":{}})",
       "SELECT COUNT(*) FROM roles WHERE name LIKE 'b%'"},
      {"user creation", Verb::post, "/api/users", R"({"username":")" + big('c') + R"(","password":"long-enough-1"})",
       "SELECT COUNT(*) FROM users WHERE username <> 'admin'"},
      {"alert comment", Verb::post, "/api/alerts/" + api.alert_id + "/comments", R"({"text":")" + big('d') + R"("})",
       "SELECT COUNT(*) FROM alert_comments"},
      {"discovery configuration", Verb::post, "/api/discovery-configs",
       R"({"name":")" + big('e') + R"(","schedule":{"interval_secs":600},"subnets":[]})",
       "SELECT COUNT(*) FROM discovery_configs"},
      {"topology rule", Verb::post, "/api/topology/rules",
       R"({"name":")" + big('f') + R"(","enabled":false,"my_key_expression":"metrics.sysName"})",
       "SELECT COUNT(*) FROM topology_rules"},
  };

  api.limit_pages(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::Capture capture;
    const auto answer = api.send(c.method, c.target, c.body);
    const std::string body(answer.body());
    EXPECT_EQ(answer.status(), Status::internal_server_error) << body;
    EXPECT_THAT(body, MatchesRegex("internal server error \\(correlation id: [0-9a-f-]{36}\\)"));
    EXPECT_THAT(body, Not(HasSubstr("full")));
    const auto logged = capture.find("internal request failure");
    EXPECT_EQ(logged.size(), 1u);
    if (!logged.empty()) {
      EXPECT_THAT(body, HasSubstr(logged[0].field("correlation_id").value_or("?")));
      EXPECT_THAT(logged[0].field("error").value_or(""), HasSubstr("database or disk is full"));
    }
    EXPECT_EQ(api.count(c.stored), 0);
  }
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM roles WHERE name = 'ops'"), 1);

  // With room again, the very same requests are taken: the failure was never the client's.
  api.limit_pages(1'000'000'000);
  for (const auto& c : cases) {
    const auto answer = api.send(c.method, c.target, c.body);
    EXPECT_LT(static_cast<int>(answer.status()), 300) << c.what << "\n" << answer.body().substr(0, 200);
    EXPECT_EQ(api.count(c.stored), 1) << c.what;
  }
}

}  // namespace store_failures_test
}  // namespace corvantis::web
