// Access rules through the running process: the storage section and the restart need an
// administrator even when a role grants every area, and user administration never leaves the
// system without an administrator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"

namespace corvantis::agent {
namespace access_test {

using ::testing::HasSubstr;
using testing::AgentOptions;
using testing::RunningAgent;

constexpr const char* kAdminPassword = "a-better-password";
constexpr const char* kLastAdmin =
    "the last administrator cannot be demoted or deleted; make another user an administrator first";

std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-access-" + name + "-");
}

// Signs in as the first administrator, making the password change a fresh database asks for.
std::string admin_token(const RunningAgent& agent) {
  const auto first = login(agent, "admin", testing::kTestAdminPassword);
  agent.request("PUT", "/api/auth/password", first,
                std::string(R"({"current_password":")") + testing::kTestAdminPassword + R"(","new_password":")" +
                    kAdminPassword + R"("})");
  return login(agent, "admin", kAdminPassword);
}

TEST(AccessBinary, StorageWritesAndTheRestartNeedAnAdministrator) {
  db::testing::TempDir dir;
  const auto run = run_dir("storage");
  RunningAgent agent(run, AgentOptions{sqlite_storage(dir.path / "main.db")});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string admin = admin_token(agent);
  ASSERT_EQ(admin.size(), 64u) << agent.err();

  // A role with write access to every area, held by a user who is no administrator.
  const auto role = agent.request(
      "POST", "/api/roles", admin,
      R"({"name":"everything","permissions":{"settings":"write","alerts":"write","devices":"write",)"
      R"("discovery_configs":"write","device_metrics":"write","profiles":"write","logs":"write","jobs":"write",)"
      R"("maintenance_windows":"write","notifications":"write","topology":"write","group_alerts":"write"}})");
  ASSERT_EQ(status_of(role), "HTTP/1.1 200 OK") << role;
  const auto created = agent.request("POST", "/api/users", admin,
                                     R"({"username":"operator","password":"operator-password","role_id":")" +
                                         member(body_of(role), "id") + R"("})");
  ASSERT_EQ(status_of(created), "HTTP/1.1 200 OK") << created;
  const std::string operator_token = login(agent, "operator", "operator-password");
  ASSERT_EQ(operator_token.size(), 64u);

  const auto config = run / "config.toml";
  const std::string before = testing::slurp(config);
  ASSERT_THAT(before, HasSubstr("[[storage.databases]]"));
  const std::string elsewhere = (dir.path / "mine.db").string();
  const struct {
    std::string method, path, body, status, text;
  } cases[] = {
      // Reading the storage section needs only the area.
      {"GET", "/api/settings/databases", "", "HTTP/1.1 200 OK", ""},
      {"GET", "/api/settings/routing", "", "HTTP/1.1 200 OK", ""},
      // Its writes and the restart need an administrator.
      {"PUT", "/api/settings/databases",
       R"({"databases":[{"name":"main","kind":"sqlite","file_path":")" + elsewhere + R"("}],"default_database":"main"})",
       "HTTP/1.1 403 Forbidden", "requires admin"},
      {"PUT", "/api/settings/routing", R"({"settings":"main"})", "HTTP/1.1 403 Forbidden", "requires admin"},
      {"POST", "/api/system/restart", "", "HTTP/1.1 403 Forbidden", "requires admin"},
      // The area's other documents stay writable for the role.
      {"PUT", "/api/settings/ping", R"({"retries":3})", "HTTP/1.1 204 No Content", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto answer = agent.request(c.method, c.path, operator_token, c.body);
    EXPECT_EQ(status_of(answer), c.status) << answer;
    if (!c.text.empty()) {
      EXPECT_EQ(body_of(answer), c.text);
    }
  }
  EXPECT_EQ(testing::slurp(config), before);
  // A restart would have ended the process 200 ms after its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(agent.exited());
  EXPECT_EQ(status_of(agent.request("GET", "/api/settings/ping", operator_token, "")), "HTTP/1.1 200 OK");

  // An administrator's write goes through, journalled under the settings area as before.
  EXPECT_EQ(body_of(agent.request("PUT", "/api/settings/routing", admin, R"({"settings":"main"})")),
            R"({"needs_restart":true})");
  EXPECT_NE(testing::slurp(config), before);
  EXPECT_THAT(body_of(agent.request("GET", "/api/journal", admin, "")),
              HasSubstr(R"("username":"admin","domain":"settings","action":"Изменена маршрутизация доменов по БД",)"));
}

class AccessBinaryUsers : public ::testing::TestWithParam<db::Backend> {};

TEST_P(AccessBinaryUsers, TheLastAdministratorStays) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  const std::string storage = GetParam() == db::Backend::Sqlite
                                  ? sqlite_storage(url.substr(std::string("sqlite:").size()))
                                  : testing::postgres_storage(url);
  RunningAgent agent(run_dir("users"), AgentOptions{storage});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string admin = admin_token(agent);
  ASSERT_EQ(admin.size(), 64u) << agent.err();
  const std::string admin_id = member(body_of(agent.request("GET", "/api/auth/me", admin, "")), "id");
  ASSERT_EQ(admin_id.size(), 36u);
  const auto role = agent.request("POST", "/api/roles", admin, R"({"name":"viewers","permissions":{"devices":"read"}})");
  const std::string role_id = member(body_of(role), "id");
  ASSERT_EQ(role_id.size(), 36u) << role;
  const auto deputy_answer = agent.request("POST", "/api/users", admin,
                                           R"({"username":"deputy","password":"deputy-password"})");
  const std::string deputy_id = member(body_of(deputy_answer), "id");
  ASSERT_EQ(deputy_id.size(), 36u) << deputy_answer;
  const std::string deputy = login(agent, "deputy", "deputy-password");
  ASSERT_EQ(deputy.size(), 64u);

  // In order: each request meets the administrators the ones before it left.
  const struct {
    const std::string* token;
    std::string method, path, body, status, text;
  } steps[] = {
      {&admin, "PUT", "/api/users/" + admin_id + "/admin", R"({"is_admin":false})", "HTTP/1.1 409 Conflict", kLastAdmin},
      {&admin, "DELETE", "/api/users/" + admin_id, "", "HTTP/1.1 409 Conflict", kLastAdmin},
      // A role never carries the administrator flag: changing it keeps the last one.
      {&admin, "PUT", "/api/users/" + admin_id + "/role", R"({"role_id":")" + role_id + R"("})",
       "HTTP/1.1 204 No Content", ""},
      {&admin, "GET", "/api/users", "", "HTTP/1.1 200 OK", ""},
      {&admin, "PUT", "/api/users/" + deputy_id + "/admin", R"({"is_admin":true})", "HTTP/1.1 204 No Content", ""},
      // With a second administrator, demoting oneself is allowed.
      {&admin, "PUT", "/api/users/" + admin_id + "/admin", R"({"is_admin":false})", "HTTP/1.1 204 No Content", ""},
      {&admin, "GET", "/api/users", "", "HTTP/1.1 403 Forbidden", "requires admin"},
      {&deputy, "PUT", "/api/users/" + deputy_id + "/admin", R"({"is_admin":false})", "HTTP/1.1 409 Conflict", kLastAdmin},
      {&deputy, "DELETE", "/api/users/" + deputy_id, "", "HTTP/1.1 409 Conflict", kLastAdmin},
      {&deputy, "DELETE", "/api/users/00000000-0000-4000-8000-000000000000", "", "HTTP/1.1 404 Not Found",
       "no such user"},
      // A user who is no administrator may still be deleted.
      {&deputy, "DELETE", "/api/users/" + admin_id, "", "HTTP/1.1 204 No Content", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    const auto answer = agent.request(s.method, s.path, *s.token, s.body);
    EXPECT_EQ(status_of(answer), s.status) << answer;
    if (!s.text.empty()) {
      EXPECT_EQ(body_of(answer), s.text);
    }
  }
  const std::string users = body_of(agent.request("GET", "/api/users", deputy, ""));
  EXPECT_THAT(users, HasSubstr(R"("username":"deputy","is_admin":true,)"));
  EXPECT_THAT(users, ::testing::Not(HasSubstr(R"("username":"admin")")));
  // Refusals are not journalled.
  const std::string journal = body_of(agent.request("GET", "/api/journal?page_size=100", deputy, ""));
  EXPECT_THAT(journal, HasSubstr(R"("object":"admin","details":{"is_admin":{"new":false,"old":true}})"));
  EXPECT_THAT(journal, ::testing::Not(HasSubstr(R"("object":"deputy","details":{"is_admin":{"new":false)")));
}

INSTANTIATE_TEST_SUITE_P(Backends, AccessBinaryUsers, ::testing::Values(db::Backend::Postgres, db::Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace access_test
}  // namespace corvantis::agent
