// Device profiles through the running process: a save with every check, the normalised read
// back, the list, a refused document, the delete, and the re-check of the known devices that a
// changed profile set queues as identity polls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "json/typed.hpp"

namespace corvantis::agent {
namespace profiles_test {

using ::testing::HasSubstr;
using testing::RunningAgent;

bool has_status(const std::string& answer, int status) {
  return answer.rfind("HTTP/1.1 " + std::to_string(status), 0) == 0;
}

// The `snmp_poll` jobs in the database: "dedupe_key payload" lines, oldest first.
std::vector<std::string> snmp_poll_jobs(const std::string& url) {
  boost::asio::io_context io;
  return db::testing::run(io, [&]() -> db::awaitable<std::vector<std::string>> {
    auto db = co_await db::connect(url, db::testing::quiet(1));
    auto rows = co_await db.query(
        "SELECT dedupe_key, payload FROM jobs WHERE queue_type = 'snmp_poll' AND state = 'pending' ORDER BY id");
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(r.get<std::string>(std::size_t{0}) + " " + r.get<db::Json>(std::size_t{1}).text);
    co_return out;
  });
}

void add_device(const std::string& url, const std::string& id, const std::string& ip) {
  boost::asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, db::testing::quiet(1));
    db::Statement s(
        "INSERT INTO devices (device_id, ip, poll_generation, snmp_port, ssh_username, ssh_port, discovered_at, "
        "updated_at, enabled, ip_sort_key) VALUES (?, ?, 0, 161, '', 22, ?, ?, ?, 0)");
    const auto now = std::chrono::system_clock::now();
    s.bind(*json::parse_uuid(id)).bind(ip).bind(now).bind(now).bind(true);
    co_await db.execute(std::move(s));
  });
}

TEST(ProfilesBinary, SaveReadBackListDeleteAndRecheckDevices) {
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + file + "\"\n"
                             // No identity workers: the re-check jobs stay pending for the test to read.
                             "[concurrency]\nsnmp_poll = 0\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-profiles-"), {config});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  EXPECT_THAT(agent.out(), HasSubstr("loaded profiles"));

  ASSERT_TRUE(has_status(agent.request("PUT", "/api/auth/password",
                                       token_of(agent.request("POST", "/api/auth/login", "",
                                                              R"({"username":"admin","password":"first-admin-password"})")),
                                       R"({"current_password":"first-admin-password","new_password":"a-better-password"})"),
                         204));
  const std::string token =
      token_of(agent.request("POST", "/api/auth/login", "", R"({"username":"admin","password":"a-better-password"})"));
  ASSERT_EQ(token.size(), 64u);

  add_device(url, "00000000-0000-4000-8000-000000000001", "10.0.0.5");
  add_device(url, "00000000-0000-4000-8000-000000000002", "10.0.0.6");

  // A refused document: nothing stored, nothing queued.
  const auto refused = agent.request("POST", "/api/profiles", token,
                                     R"({"profile":{"name":"bad"},"match":{"expression":"facts.ip =="}})");
  EXPECT_TRUE(has_status(refused, 400)) << refused;
  EXPECT_THAT(body_of(refused), ::testing::StartsWith("match.expression: "));
  const auto unreadable = agent.request("POST", "/api/profiles", token, R"({"profile":{"name":"bad"}})");
  EXPECT_TRUE(has_status(unreadable, 422)) << unreadable;
  EXPECT_THAT(body_of(unreadable), HasSubstr("missing field `match`"));
  EXPECT_TRUE(snmp_poll_jobs(url).empty());

  const auto saved = agent.request(
      "POST", "/api/profiles", token,
      R"({"profile":{"name":" core ","priority":3},"match":{"expression":"true"},"metrics":{"poll":{"uptime":"1.3.6.1.2.1.1.3.0"}},"unknown":1})");
  EXPECT_TRUE(has_status(saved, 204)) << saved;

  // Normalised: trimmed name, every member, the bare OID in its stored (detailed) form.
  const auto got = agent.request("GET", "/api/profiles/core", token, "");
  EXPECT_TRUE(has_status(got, 200)) << got;
  EXPECT_EQ(body_of(got),
            R"({"profile":{"name":"core","priority":3},"match":{"expression":"true"},"metrics":{"poll":{"uptime":{"oid":"1.3.6.1.2.1.1.3.0","columns":null,"schedule":null,"history_retention_secs":null,"history_keep_last_success":true,"history_keep_last_attempt":true,"enabled":true,"derive":null}}},"traps":{"bindings":{}},"syslog":{"bindings":{}},"service_checks":{"checks":[],"schedule":null,"history_retention_secs":null},"alerts":[]})");
  EXPECT_TRUE(has_status(agent.request("GET", "/api/profiles/Core", token, ""), 404));
  const auto listed = agent.request("GET", "/api/profiles?search=%20UPTIME%20&page_size=0", token, "");
  EXPECT_THAT(body_of(listed), HasSubstr(R"(],"total":1})"));
  EXPECT_THAT(body_of(listed), ::testing::StartsWith(R"({"items":[{"profile":{"name":"core")"));

  // The save changed the set: every known device is queued once for an identity poll.
  const std::vector<std::string> want{R"(10.0.0.5 {"ip":"10.0.0.5","recurring":false})",
                                      R"(10.0.0.6 {"ip":"10.0.0.6","recurring":false})"};
  EXPECT_EQ(snmp_poll_jobs(url), want);

  // The same document again changes nothing: no reload, no second job per device.
  EXPECT_TRUE(has_status(agent.request("POST", "/api/profiles", token,
                                       R"({"profile":{"name":"core","priority":3},"match":{"expression":"true"},"metrics":{"poll":{"uptime":"1.3.6.1.2.1.1.3.0"}}})"),
                         204));
  EXPECT_EQ(snmp_poll_jobs(url), want);

  // Delete: gone from the store; the jobs still pending keep their keys (no duplicates).
  EXPECT_TRUE(has_status(agent.request("DELETE", "/api/profiles/core", token, ""), 204));
  EXPECT_TRUE(has_status(agent.request("GET", "/api/profiles/core", token, ""), 404));
  EXPECT_EQ(body_of(agent.request("GET", "/api/profiles", token, "")), R"({"items":[],"total":0})");
  EXPECT_EQ(snmp_poll_jobs(url), want);

  // The writes are journalled under the profiles area.
  EXPECT_THAT(body_of(agent.request("GET", "/api/journal", token, "")), HasSubstr(R"("object":"core")"));
}

}  // namespace profiles_test
}  // namespace corvantis::agent
