// Request and answer forms through the running process: bodies in array form, the order of the
// body refusals, path parameters read by name and their refusals, creation times that answer
// what is stored, one time form per stored alert time, date bounds beyond the clock, and a
// device table from an older layout that the migrations cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include <boost/uuid/uuid_io.hpp>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::agent {
namespace forms_test {

using ::testing::HasSubstr;
using testing::RunningAgent;

std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-forms-" + name + "-");
}

// Every value of a string key in a JSON text, in order.
std::vector<std::string> values_of(const std::string& body, const std::string& key) {
  std::vector<std::string> out;
  const std::regex form("\"" + key + "\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), form); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// One agent on a SQLite file, signed in as its administrator.
class FormsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.emplace(run_dir("api"), testing::AgentOptions{sqlite_storage(dir_.path / "main.db")});
    ASSERT_TRUE(agent_->wait_serving()) << agent_->err();
    token_ = admin_token(*agent_);
    ASSERT_EQ(token_.size(), 64u) << agent_->err();
  }
  std::string ask(const std::string& method, const std::string& path, const std::string& json = {}) {
    return agent_->request(method, path, token_, json);
  }

  db::testing::TempDir dir_;
  std::optional<RunningAgent> agent_;
  std::string token_;
};

const std::string kMismatched = "Failed to deserialize the JSON body into the target type: ";

// Records given as arrays: where the elements run out, every field with a default (an absent
// value included) takes it; a field the body needs, or whose element its form needs, is
// refused at its place.
TEST_F(FormsApi, ArrayBodiesTakeTheDefaultsOfTheirMissingTail) {
  const std::string some_user = "/api/users/00000000-0000-4000-8000-000000000001";
  struct Case {
    std::string method, path, body, status, text;  // text: "" for a success answer
  };
  const std::vector<Case> cases{
      // A subnet of address and mask only: port 161, no credentials, no SNMP overrides.
      {"POST", "/api/discovery-configs", R"(["lab",false,{"interval_secs":3600},[["10.0.0.0","255.255.255.0"]]])",
       "HTTP/1.1 204 No Content", ""},
      // A new user of name and password only: no administrator, no role.
      {"POST", "/api/users", R"(["bob","Passw0rd-long"])", "HTTP/1.1 200 OK", ""},
      {"POST", "/api/assistant/conversations", "[]", "HTTP/1.1 200 OK", ""},
      {"POST", "/api/maintenance-windows", "[]", "HTTP/1.1 422 Unprocessable Entity",
       kMismatched + "invalid length 1, expected struct MaintenanceWindowBody with 8 elements at line 1 column 2"},
      {"POST", "/api/discovery-configs", R"(["lab"])", "HTTP/1.1 422 Unprocessable Entity",
       kMismatched + "invalid length 2, expected struct DiscoveryConfig with 4 elements at line 1 column 7"},
      {"POST", "/api/discovery-configs", R"(["lab",true,{"interval_secs":3600},[["10.0.0.0"]]])",
       "HTTP/1.1 422 Unprocessable Entity",
       kMismatched + "[3][0]: invalid length 1, expected struct SubnetSpec with 9 elements at line 1 column 48"},
      // An optional member whose element its form needs.
      {"PUT", some_user + "/role", "[]", "HTTP/1.1 422 Unprocessable Entity",
       kMismatched + "invalid length 0, expected struct SetUserRoleRequest with 1 element at line 1 column 2"},
      // All three members of an SNMPv3 credential in array form, the optional ones included.
      {"POST", "/api/devices", R"(["10.0.0.9",null,{},["usm_v3","u"]])", "HTTP/1.1 422 Unprocessable Entity",
       kMismatched + "[3]: invalid length 1, expected struct SnmpV3Credentials with 3 elements at line 1 column 35"},
  };
  for (const auto& c : cases) {
    const auto answer = ask(c.method, c.path, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.path << " " << c.body << "\n" << answer;
    if (!c.text.empty()) {
      EXPECT_EQ(body_of(answer), c.text) << c.path << " " << c.body;
    }
  }

  const auto lab = body_of(ask("GET", "/api/discovery-configs/lab"));
  EXPECT_THAT(lab, HasSubstr(R"("subnets":[{"ip":"10.0.0.0","mask":"255.255.255.0","port":161,"credentials":[])"))
      << lab;
  EXPECT_THAT(lab, HasSubstr(R"("snmp_timeout_ms":null,"snmp_retries":null,"create_dead_devices":false)")) << lab;
  const auto users = body_of(ask("GET", "/api/users"));
  EXPECT_THAT(users, HasSubstr(R"("username":"bob","is_admin":false,"must_change_password":false,"created_at")"))
      << users;
  EXPECT_THAT(users, ::testing::EndsWith(R"("role_id":null,"role_name":null}])")) << users;
}

// The refusals that come before a handler, each in its own words: the content type before the
// size of the body, path parameters read by name or by place, and bytes that are not UTF-8.
TEST_F(FormsApi, PathAndBodyRefusalsNameWhatTheyRefuse) {
  const std::string device = "/api/devices/00000000-0000-4000-8000-000000000001";
  struct Case {
    std::string method, path, status, text;
  };
  const std::vector<Case> cases{
      {"DELETE", "/api/queues/discovery/jobs/9223372036854775808", "HTTP/1.1 400 Bad Request",
       "Invalid URL: Cannot parse `id` with value `9223372036854775808` to a `i64`"},
      {"POST", "/api/queues/discovery/jobs/abc/pause", "HTTP/1.1 400 Bad Request",
       "Invalid URL: Cannot parse `id` with value `abc` to a `i64`"},
      {"POST", "/api/queues/discovery/jobs/-/resume", "HTTP/1.1 400 Bad Request",
       "Invalid URL: Cannot parse `id` with value `-` to a `i64`"},
      // Routes read by place name the index.
      {"GET", device + "/backups/12/diff/13x", "HTTP/1.1 400 Bad Request",
       "Invalid URL: Cannot parse value at index 2 with value `13x` to a `i64`"},
      {"GET", "/api/devices/00000000-0000-4000-8000-00000000001/metrics/m/history", "HTTP/1.1 400 Bad Request",
       "Invalid URL: UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"GET", device + "/metrics/%FF/history", "HTTP/1.1 400 Bad Request", "Invalid URL: Invalid UTF-8 in `name`"},
      {"PUT", device + "/metrics/a%C3/enabled", "HTTP/1.1 400 Bad Request", "Invalid URL: Invalid UTF-8 in `name`"},
  };
  for (const auto& c : cases) {
    const auto answer = ask(c.method, c.path);
    EXPECT_EQ(status_of(answer), c.status) << c.method << " " << c.path << "\n" << answer;
    EXPECT_EQ(body_of(answer), c.text) << c.method << " " << c.path;
  }

  // One byte over the limit: refused for its type when it is not JSON, for its size when it is.
  const auto big = dir_.path / "big.txt";
  std::ofstream(big) << std::string(2 * 1024 * 1024 + 1, 'x');
  for (const auto& [type, status, text] : std::vector<std::array<std::string, 3>>{
           {"text/plain", "HTTP/1.1 415 Unsupported Media Type", "Expected request with `Content-Type: application/json`"},
           {"application/json", "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
       }) {
    const auto answer = testing::run_capture("curl -s -i -X POST -H 'Authorization: Bearer " + token_ +
                                             "' -H 'Content-Type: " + type + "' --data-binary @" + big.string() +
                                             " 'http://" + agent_->addr() + "/api/devices' 2>/dev/null");
    EXPECT_EQ(status_of(answer), status) << type;
    EXPECT_EQ(body_of(answer), text) << type;
  }
}

// A creation answer carries the time the store holds: the same text as every later read.
TEST_F(FormsApi, CreationAnswersCarryTheStoredTime) {
  const auto channel = ask("POST", "/api/notifications/channels",
                           R"({"kind":"email","target":"ops@example.net","enabled":true})");
  ASSERT_EQ(status_of(channel), "HTTP/1.1 200 OK") << channel;
  const auto created = values_of(body_of(channel), "created_at");
  ASSERT_EQ(created.size(), 1u) << channel;
  EXPECT_EQ(values_of(body_of(ask("GET", "/api/notifications/channels")), "created_at"), created);

  const auto conversation = ask("POST", "/api/assistant/conversations", R"({"title":"t"})");
  ASSERT_EQ(status_of(conversation), "HTTP/1.1 200 OK") << conversation;
  const auto started = values_of(body_of(conversation), "created_at");
  ASSERT_EQ(started.size(), 1u) << conversation;
  EXPECT_EQ(values_of(body_of(ask("GET", "/api/assistant/conversations")), "created_at"), started);
}

// Date bounds the date reader accepts but the clock cannot hold: past its end a `since`
// matches nothing and an `until` everything; before its start the other way round.
TEST_F(FormsApi, DateBoundsBeyondTheClockAreClamped) {
  ASSERT_EQ(status_of(ask("POST", "/api/maintenance-windows",
                          R"({"name":"w","enabled":false,"starts_at":"2026-01-01T00:00:00Z","ends_at":"2026-01-02T00:00:00Z"})")),
            "HTTP/1.1 200 OK");
  const std::string device = "/api/devices/00000000-0000-4000-8000-000000000001/metrics/m/history";
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases{
      {"/api/journal?since=2999-01-01T00:00:00Z", R"("items":[],"total":0)"},
      {"/api/journal?until=2999-01-01T00:00:00Z", R"("total":1)"},
      {"/api/journal?since=1000-01-01T00:00:00Z", R"("total":1)"},
      {"/api/journal?until=1000-01-01T00:00:00%2B01:00", R"("items":[],"total":0)"},
      {"/api/alerts?since=2999-01-01T00:00:00Z&until=9999-12-31T23:59:59Z", R"("items":[],"total":0)"},
      {"/api/logs?since=2999-01-01T00:00:00Z", R"("items":[],"total":0)"},
      {"/api/logs?until=1000-01-01T00:00:00Z", R"("items":[],"total":0)"},
      {device + "?since=1000-01-01T00:00:00Z&until=2999-01-01T00:00:00Z", R"("records":[],"total":0)"},
  };
  for (const auto& c : cases) {
    const auto answer = ask("GET", c.path);
    EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK") << c.path << "\n" << answer;
    EXPECT_THAT(body_of(answer), HasSubstr(c.want)) << c.path;
  }
  // The logs hold this process's start-up; a bound past the clock's end takes them all.
  EXPECT_THAT(body_of(ask("GET", "/api/logs?until=2999-01-01T00:00:00Z")), HasSubstr("dashboard listening"));
  // Texts the date reader refuses are refused as before.
  EXPECT_EQ(body_of(ask("GET", "/api/journal?since=2999-13-01T00:00:00Z")),
            "Failed to deserialize query string: input is out of range");
}

// One stored time, one text: the alert an evaluation raises reads the same in the alert list
// (from the store) and in the incidents (from the engine's memory).
TEST(AlertTimes, TheIncidentsAndTheAlertListWriteOneTime) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  RunningAgent agent(run_dir("times"), {sqlite_storage(db_path)});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);

  boost::asio::io_context io;
  std::string device_id;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
    devices::SqlDeviceStore store(database, devices::SqlMetricStore::create(database), {});
    const auto registration = co_await store.register_ip("10.0.0.7");
    device_id = boost::uuids::to_string(registration.device_id);
    co_await store.record_reachability(registration.device_id, false, true, 100.0);
    queue::SqlQueueStore queue(database);
    json::Object payload;
    payload.emplace("device_id", json::Value(device_id));
    co_await queue.enqueue(QueueKind::AlertEval, json::Value(std::move(payload)), std::nullopt);
  });
  std::vector<std::string> listed;
  ASSERT_TRUE(agent.wait_until([&] {
    listed = values_of(body_of(agent.request("GET", "/api/alerts?device_id=" + device_id, token, "")), "first_seen");
    return !listed.empty();
  })) << agent.err();
  const auto incidents = values_of(body_of(agent.request("GET", "/api/incidents", token, "")), "first_seen");
  EXPECT_EQ(incidents, listed);
}

// A device table from an older layout that lacks a column of the device record stops the start
// in the migration that backfills the sort keys, instead of starting and failing every write
// of that column.
TEST(OlderLayouts, ADeviceTableWithoutAColumnOfTheRecordStopsTheStart) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  {
    RunningAgent agent(run_dir("layout-first"), {sqlite_storage(db_path)});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
  }
  boost::asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
    const auto d = database.dialect();
    // As an install from before the column retrofit left it: no sort key, no SNMP check time,
    // and the retrofit not yet recorded.
    co_await database.execute(d.drop_index("idx_devices_ip_sort_key", "devices"));
    for (const char* column : {"ip_sort_key", "snmp_checked_at"}) {
      co_await database.execute("ALTER TABLE devices DROP COLUMN " + d.quote(column));
    }
    co_await database.execute(
        "DELETE FROM corvantis_migrations WHERE version = "
        "'m20260918_000002_column_retrofit_for_already_migrated_installs'");
    co_await database.execute(
        "INSERT INTO devices (device_id, ip, poll_generation, snmp_port, discovered_at, updated_at, enabled) VALUES "
        "(X'0123456789abcdef0123456789abcdef', '10.0.0.1', 0, 161, '2026-01-01 00:00:00.000000+00:00', "
        "'2026-01-01 00:00:00.000000+00:00', 1)");
  });
  RunningAgent again(run_dir("layout-second"), {sqlite_storage(db_path)});
  ASSERT_TRUE(again.wait_until([] { return false; }, std::chrono::seconds(20)) || again.exited())
      << "still running:\n" << again.out();
  EXPECT_EQ(again.wait_exit(), 1) << again.err() << again.out();
  EXPECT_EQ(again.err().rfind("FATAL: initializing stores\n\nCaused by:\n", 0), 0u) << again.err();
  EXPECT_THAT(again.err(), HasSubstr("snmp_checked_at")) << again.err();
}

}  // namespace forms_test
}  // namespace corvantis::agent
