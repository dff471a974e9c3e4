// Alerts through the running process: active alerts restored into the engine at start-up, the
// list and single reads, the operator state endpoints, comments with attachment downloads, and
// a restart that keeps the same active alerts once each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "agent/running_agent.hpp"
#include "alerts/store.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::agent {
namespace alerts_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunningAgent;
using Clock = std::chrono::system_clock;

constexpr const char* kPassword = "a-better-password";

std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-alerts-" + name + "-");
}

// The value of a header (names compared case-insensitively), or "<none>".
std::string header_of(const std::string& answer, std::string name) {
  const auto head = answer.substr(0, answer.find("\r\n\r\n"));
  std::ranges::transform(name, name.begin(), ::tolower);
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const auto colon = head.find(':', at);
    const auto end = head.find("\r\n", at);
    if (colon == std::string::npos || colon > end) continue;
    std::string key = head.substr(at, colon - at);
    std::ranges::transform(key, key.begin(), ::tolower);
    if (key == name) return head.substr(colon + 2, (end == std::string::npos ? head.size() : end) - colon - 2);
  }
  return "<none>";
}

// Signs in as the first administrator, changing its provisioned password on the first start.
std::string sign_in(const RunningAgent& agent) {
  auto token = token_of(agent.request("POST", "/api/auth/login", "",
                                      std::string(R"({"username":"admin","password":")") + kPassword + "\"}"));
  if (!token.empty()) return token;
  token = token_of(agent.request("POST", "/api/auth/login", "",
                                 R"({"username":"admin","password":"first-admin-password"})"));
  agent.request("PUT", "/api/auth/password", token,
                std::string(R"({"current_password":"first-admin-password","new_password":")") + kPassword + "\"}");
  return token_of(agent.request("POST", "/api/auth/login", "",
                                std::string(R"({"username":"admin","password":")") + kPassword + "\"}"));
}

std::string rfc3339(Clock::time_point t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

alerts::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

alerts::Alert seeded(std::string_view id, std::string_view device, std::string ip, std::string name,
                     std::optional<std::string> row_key, alerts::AlertLevel level, int minutes_ago) {
  alerts::Alert a;
  a.id = uuid(id);
  a.device_id = uuid(device);
  a.device_ip = std::move(ip);
  a.name = std::move(name);
  a.row_key = std::move(row_key);
  a.level = level;
  a.message = "seeded " + a.name;
  const auto t = std::chrono::floor<std::chrono::seconds>(Clock::now()) - std::chrono::minutes(minutes_ago);
  a.first_seen = t;
  a.last_seen = t;
  return a;
}

constexpr const char* kCpu = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kDisk = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kOld = "00000000-0000-4000-8000-00000000000c";

// The ids of the alerts in a JSON answer, in answer order (each alert object opens with its id).
std::vector<std::string> alert_ids(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("{\"id\":\"", at)) != std::string::npos) {
    at += 7;
    out.push_back(body.substr(at, 36));
  }
  return out;
}

TEST(AlertsApi, OperatorsWorkOnStoredAlertsThatSurviveRestarts) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path.string() + "\"\n";
  {  // The first start migrates the database and provisions the administrator.
    RunningAgent agent(run_dir("first"), {storage});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    ASSERT_EQ(sign_in(agent).size(), 64u);
    EXPECT_THAT(agent.out(), HasSubstr("hydrated active alerts into runtime state"));
  }
  {  // Alerts written while the process is down, as a previous run would have left them.
    boost::asio::io_context io;
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      auto store = alerts::SqlAlertStore::create(database);
      co_await store->upsert_alert(seeded(kCpu, "aaaaaaaa-0000-4000-8000-000000000001", "10.0.0.1", "cpu",
                                          std::nullopt, alerts::AlertLevel::Critical, 30));
      co_await store->upsert_alert(seeded(kDisk, "bbbbbbbb-0000-4000-8000-000000000002", "10.0.0.2", "disk",
                                          std::string("sda"), alerts::AlertLevel::Warning, 20));
      auto old = seeded(kOld, "aaaaaaaa-0000-4000-8000-000000000001", "10.0.0.1", "mem", std::nullopt,
                        alerts::AlertLevel::Info, 90);
      old.state = alerts::AlertState::Cleared;
      old.cleared_at = old.first_seen + std::chrono::minutes(1);
      co_await store->upsert_alert(old);
    });
  }

  RunningAgent agent(run_dir("second"), {storage});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = sign_in(agent);
  ASSERT_EQ(token.size(), 64u);
  auto get = [&](const std::string& path) { return agent.request("GET", path, token, ""); };
  auto post = [&](const std::string& path, const std::string& json = "") {
    return agent.request("POST", path, token, json);
  };
  const std::string cpu = std::string("/api/alerts/") + kCpu;
  const std::string disk = std::string("/api/alerts/") + kDisk;
  const std::string old = std::string("/api/alerts/") + kOld;

  // Start-up restored the two active alerts into the engine.
  auto incidents = alert_ids(body_of(get("/api/incidents")));
  std::ranges::sort(incidents);
  EXPECT_EQ(incidents, (std::vector<std::string>{kCpu, kDisk}));

  // Lists and reads.
  const struct {
    std::string query;
    std::string status;
    std::string body;  // a fragment, or the ids in order when it starts with "ids:"
  } lists[] = {
      {"", "HTTP/1.1 200 OK", std::string("ids:") + kDisk + kCpu + kOld},
      {"?sort_by=first_seen&sort_dir=asc", "HTTP/1.1 200 OK", std::string("ids:") + kOld + kCpu + kDisk},
      {"?state=active&sort_by=level&sort_dir=asc", "HTTP/1.1 200 OK", std::string("ids:") + kCpu + kDisk},
      {"?search=sda", "HTTP/1.1 200 OK", std::string("ids:") + kDisk},
      {"?page=2&page_size=2", "HTTP/1.1 200 OK", R"("total":3})"},
      {"?level=Critical&state=nope", "HTTP/1.1 400 Bad Request", "unknown alert level 'Critical'"},
      {"?state=Active", "HTTP/1.1 400 Bad Request", "unknown alert state 'Active'"},
      {"?device_id=nope", "HTTP/1.1 400 Bad Request", "Failed to deserialize query string: "},
  };
  for (const auto& c : lists) {
    const auto answer = get("/api/alerts" + c.query);
    EXPECT_EQ(status_of(answer), c.status) << c.query;
    if (c.body.starts_with("ids:")) {
      std::string ids;
      for (const auto& id : alert_ids(body_of(answer))) ids += id;
      EXPECT_EQ("ids:" + ids, c.body) << c.query;
    } else {
      EXPECT_THAT(body_of(answer), HasSubstr(c.body)) << c.query;
    }
  }
  auto one = get(cpu);
  EXPECT_EQ(status_of(one), "HTTP/1.1 200 OK");
  EXPECT_THAT(body_of(one), HasSubstr(std::string(R"({"id":")") + kCpu + R"(","device_id":)"));
  EXPECT_THAT(body_of(one), HasSubstr(R"("level":"Critical","message":"seeded cpu","state":"Active")"));
  EXPECT_EQ(body_of(get("/api/alerts/00000000-0000-4000-8000-0000000000ff")), "no such alert");
  EXPECT_EQ(status_of(get("/api/alerts/nope")), "HTTP/1.1 400 Bad Request");

  // Acknowledge and snooze: only active alerts, deadlines in the future; the answer patches the
  // read alert.
  auto ack = post(cpu + "/acknowledge");
  EXPECT_EQ(status_of(ack), "HTTP/1.1 200 OK");
  EXPECT_THAT(body_of(ack), HasSubstr(R"("acknowledged_by":"admin","acknowledged_at":")"));
  EXPECT_EQ(body_of(post(old + "/acknowledge")), "only active alerts can be acknowledged");
  EXPECT_EQ(body_of(post(old + "/snooze", R"({"until":")" + rfc3339(Clock::now() + std::chrono::hours(1)) + "\"}")),
            "only active alerts can be snoozed");
  EXPECT_EQ(body_of(post(cpu + "/snooze", R"({"until":")" + rfc3339(Clock::now() - std::chrono::seconds(1)) + "\"}")),
            "snooze deadline must be in the future");
  EXPECT_EQ(status_of(post(cpu + "/snooze", "{}")), "HTTP/1.1 422 Unprocessable Entity");
  const auto until = rfc3339(Clock::now() + std::chrono::hours(1));
  auto snoozed = post(cpu + "/snooze", R"({"until":")" + until + "\"}");
  EXPECT_THAT(body_of(snoozed), HasSubstr(R"("snoozed_until":")" + until + R"(","snoozed_by":"admin")"));
  EXPECT_THAT(body_of(get(cpu)), HasSubstr(R"("acknowledged_by":"admin")"));
  EXPECT_THAT(body_of(post(cpu + "/unsnooze")), HasSubstr(R"("snoozed_until":null,"snoozed_by":null)"));
  EXPECT_THAT(body_of(post(cpu + "/unacknowledge")), HasSubstr(R"("acknowledged_by":null,"acknowledged_at":null)"));
  EXPECT_EQ(status_of(post(old + "/unacknowledge")), "HTTP/1.1 200 OK");

  // Comments: trimmed text, strict base64, downloads that never render inline.
  EXPECT_EQ(body_of(post(cpu + "/comments", R"({"text":" \n "})")), "comment text must not be empty");
  const auto refused = post(cpu + "/comments", R"({"text":"x","attachments":[)"
                                               R"({"filename":"a.txt","content_type":"text/plain","data_base64":"aGk="},)"
                                               R"({"filename":"b.txt","content_type":"text/plain","data_base64":"aGk"}]})");
  EXPECT_EQ(status_of(refused), "HTTP/1.1 400 Bad Request");
  EXPECT_THAT(body_of(refused), HasSubstr("attachment 'b.txt': invalid base64: "));
  EXPECT_EQ(body_of(get(cpu + "/comments")), "[]") << "a refused comment stores nothing";
  const auto added = post(cpu + "/comments", R"({"text":"  look here  ","attachments":[)"
                                             R"({"filename":"re\"port.txt","content_type":"text/plain","data_base64":"aGVsbG8="},)"
                                             R"({"filename":"a\nb","content_type":"bad\u0001type","data_base64":""},)"
                                             R"({"filename":"x.svg","content_type":"image/svg+xml","data_base64":"PHN2ZyBvbmxvYWQ9ImFsZXJ0KDEpIi8+"},)"
                                             R"({"filename":"x.html","content_type":"text/html","data_base64":"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg=="}]})");
  EXPECT_EQ(status_of(added), "HTTP/1.1 200 OK") << added;
  EXPECT_THAT(body_of(added), HasSubstr(R"("author":"admin",)"));
  EXPECT_THAT(body_of(added), HasSubstr(R"("text":"look here","attachments":[{"id":")"));
  EXPECT_EQ(status_of(post("/api/alerts/00000000-0000-4000-8000-0000000000ff/comments", R"({"text":"x"})")),
            "HTTP/1.1 400 Bad Request");
  const auto listed = body_of(get(cpu + "/comments"));
  // The listing keeps the type as uploaded; only the download ignores it.
  EXPECT_THAT(listed, HasSubstr(R"("filename":"re\"port.txt","content_type":"text/plain","size":5})"));
  EXPECT_THAT(listed, HasSubstr(R"("filename":"x.svg","content_type":"image/svg+xml","size":24})"));
  EXPECT_THAT(body_of(get(cpu)), HasSubstr(R"("comment_count":1,)"));

  // Attachment ids, in input order.
  std::vector<std::string> attachment_ids;
  for (std::size_t at = 0; (at = listed.find("{\"id\":\"", at)) != std::string::npos;) {
    at += 7;
    attachment_ids.push_back(listed.substr(at, 36));
  }
  ASSERT_EQ(attachment_ids.size(), 5u) << listed;  // the comment, then its four files
  // The alert and comment ids of the path are not compared with the attachment's. Every file
  // downloads as opaque bytes, whatever type it was uploaded with, so no stored page, script
  // or SVG runs in the dashboard's origin.
  const std::string download = std::string("/api/alerts/") + kDisk + "/comments/" + kOld + "/attachments/";
  const struct {
    std::size_t at;
    std::string body, disposition;
  } downloads[] = {
      {1, "hello", "attachment; filename=\"report.txt\""},
      {2, "", "attachment"},
      {3, R"x(<svg onload="alert(1)"/>)x", "attachment; filename=\"x.svg\""},
      {4, "<script>alert(1)</script>", "attachment; filename=\"x.html\""},
  };
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.disposition);
    const auto file = get(download + attachment_ids[d.at]);
    EXPECT_EQ(status_of(file), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(file), d.body);
    EXPECT_EQ(header_of(file, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header_of(file, "Content-Disposition"), d.disposition);
    EXPECT_EQ(header_of(file, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(body_of(get(download + kOld)), "no such attachment");

  // Close: the stored alert is cleared by the operator and leaves the engine; closing again
  // changes nothing. Both are journalled with the alert named.
  const auto closed = post(cpu + "/close");
  EXPECT_EQ(status_of(closed), "HTTP/1.1 204 No Content");
  one = body_of(get(cpu));
  EXPECT_THAT(one, HasSubstr(R"("state":"Cleared")"));
  EXPECT_THAT(one, HasSubstr(R"("closed_by":"admin")"));
  const auto cleared_at = one.substr(one.find("\"cleared_at\""), 40);
  EXPECT_EQ(status_of(post(cpu + "/close")), "HTTP/1.1 204 No Content");
  EXPECT_THAT(body_of(get(cpu)), HasSubstr(cleared_at));
  EXPECT_EQ(alert_ids(body_of(get("/api/incidents"))), std::vector<std::string>{kDisk});
  EXPECT_THAT(body_of(get("/api/journal?search=close")), HasSubstr("\"object\":\"10.0.0.1 — cpu\""));

  // Delete: the alert goes with its comments; an unknown id answers 204 as well.
  EXPECT_EQ(status_of(agent.request("DELETE", cpu, token, "")), "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(get(cpu)), "no such alert");
  EXPECT_EQ(body_of(get(download + attachment_ids[1])), "no such attachment");
  EXPECT_EQ(status_of(agent.request("DELETE", cpu, token, "")), "HTTP/1.1 204 No Content");
  EXPECT_EQ(status_of(agent.request("DELETE", old, token, "")), "HTTP/1.1 204 No Content");
  agent.stop();

  // After a restart the same active alert is held once, and stored once.
  RunningAgent again(run_dir("third"), {storage});
  ASSERT_TRUE(again.wait_serving()) << again.err();
  const std::string token2 = sign_in(again);
  EXPECT_EQ(alert_ids(body_of(again.request("GET", "/api/incidents", token2, ""))), std::vector<std::string>{kDisk});
  EXPECT_EQ(alert_ids(body_of(again.request("GET", "/api/alerts", token2, ""))), std::vector<std::string>{kDisk});
  EXPECT_THAT(again.out(), Not(HasSubstr("FATAL")));
}

// The evaluation job through the running process: a device that stops answering pings gets
// "system.device_down" from its next evaluation, and the evaluation after it answers again
// clears it. The device and its reachability are written beside the process, as the
// reachability poll would, so nothing else evaluates it meanwhile.
TEST(AlertEvaluation, ReachabilityRaisesAndClearsDeviceDown) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path.string() + "\"\n";
  RunningAgent agent(run_dir("eval"), {storage});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = sign_in(agent);
  ASSERT_EQ(token.size(), 64u);

  boost::asio::io_context io;
  std::string device_id;
  // Records the reachability and enqueues one evaluation of the device.
  const auto observe = [&](bool ping_ok) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      devices::SqlDeviceStore store(database, devices::SqlMetricStore::create(database), {});
      const auto registration = co_await store.register_ip("10.0.0.7");
      device_id = boost::uuids::to_string(registration.device_id);
      co_await store.record_reachability(registration.device_id, ping_ok, true, ping_ok ? 0.0 : 100.0);
      queue::SqlQueueStore queue(database);
      json::Object payload;
      payload.emplace("device_id", json::Value(device_id));
      co_await queue.enqueue(QueueKind::AlertEval, json::Value(std::move(payload)), std::nullopt);
    });
  };
  // The device's alerts in the given state, polled until `want` of them are listed.
  const auto wait_for = [&](std::string_view state, std::size_t want) {
    std::string body;
    for (int i = 0; i < 200; ++i) {
      body = body_of(agent.request("GET", "/api/alerts?state=" + std::string(state) + "&device_id=" + device_id,
                                   token, ""));
      if (alert_ids(body).size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return body;
  };

  observe(false);
  const auto active = wait_for("active", 1);
  ASSERT_EQ(alert_ids(active).size(), 1u) << active << agent.err();
  EXPECT_THAT(active, HasSubstr(R"("name":"system.device_down")"));
  EXPECT_THAT(active, HasSubstr(R"("level":"Critical","message":"Устройство не отвечает на ping")"));

  observe(true);
  const auto cleared = wait_for("cleared", 1);
  ASSERT_EQ(alert_ids(cleared).size(), 1u) << cleared << agent.err();
  EXPECT_EQ(alert_ids(cleared), alert_ids(active));
  EXPECT_THAT(body_of(agent.request("GET", "/api/alerts?state=active&device_id=" + device_id, token, "")),
              HasSubstr(R"("items":[])"));
}

}  // namespace alerts_test
}  // namespace corvantis::agent

namespace corvantis::agent {
namespace alerts_test {

// A profile's threshold rule through the running process: the device's metric crosses the
// threshold and its next evaluation raises the rule's alert with the rendered message; once the
// metric falls back, the evaluation after it clears the same alert. The metric is written
// beside the process, as a metric poll would, and each write enqueues one evaluation.
TEST(AlertEvaluation, ProfileThresholdRuleRaisesAndClears) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path.string() + "\"\n";
  RunningAgent agent(run_dir("rules"), {storage});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = sign_in(agent);
  ASSERT_EQ(token.size(), 64u);

  const auto saved = agent.request(
      "POST", "/api/profiles", token,
      R"({"profile":{"name":"core"},"match":{"expression":"false"},"metrics":{"poll":{"cpu":"1.3.6.1.4.1.2021.11.9.0"}},)"
      R"("alerts":[{"name":"cpu_high","level":"critical","expression":"metrics.cpu > 90",)"
      R"("message":"CPU {metrics.cpu}% on {facts.ip}"}]})");
  ASSERT_EQ(status_of(saved), "HTTP/1.1 204 No Content") << saved;
  // A device added by hand starts its reachability checks and metric polls; this test writes
  // the metric itself and leaves the system alerts out, so both wait in their paused queues.
  for (const std::string queue : {"reachability_poll", "metric_poll"})
    ASSERT_EQ(status_of(agent.request("PUT", "/api/queues/" + queue + "/paused", token, R"({"paused":true})")),
              "HTTP/1.1 204 No Content");
  const auto created = body_of(agent.request("POST", "/api/devices", token, R"({"ip":"10.0.0.8","profile":"core"})"));
  const auto at = created.find(R"("id":")");
  ASSERT_NE(at, std::string::npos) << created;
  const std::string device_id = created.substr(at + 6, 36);

  boost::asio::io_context io;
  const auto observe = [&](double cpu) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      devices::OutcomeMap polled;
      polled["cpu"] = devices::MetricPollOutcome(MetricValue(cpu));
      co_await devices::SqlMetricStore::create(database)->record_poll(uuid(device_id), std::move(polled));
      queue::SqlQueueStore queue(database);
      json::Object payload;
      payload.emplace("device_id", json::Value(device_id));
      co_await queue.enqueue(QueueKind::AlertEval, json::Value(std::move(payload)), std::nullopt);
    });
  };
  const auto wait_for = [&](std::string_view state) {
    std::string body;
    for (int i = 0; i < 200; ++i) {
      body = body_of(agent.request("GET", "/api/alerts?state=" + std::string(state) + "&device_id=" + device_id,
                                   token, ""));
      if (!alert_ids(body).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return body;
  };

  observe(95.5);
  const auto active = wait_for("active");
  ASSERT_EQ(alert_ids(active).size(), 1u) << active << agent.err();
  EXPECT_THAT(active, HasSubstr(R"("name":"cpu_high","row_key":null,"level":"Critical","message":"CPU 95.50% on 10.0.0.8")"));

  observe(40.0);
  const auto cleared = wait_for("cleared");
  ASSERT_EQ(alert_ids(cleared).size(), 1u) << cleared << agent.err();
  EXPECT_EQ(alert_ids(cleared), alert_ids(active));
  EXPECT_THAT(cleared, HasSubstr(R"("message":"CPU 40.00% on 10.0.0.8")"));
}

}  // namespace alerts_test
}  // namespace corvantis::agent

namespace corvantis::agent {
namespace alerts_test {

// Activation and clear delays and flapping of a profile rule through the running process. The
// device's address is toggled between answering and silent as its reachability chain records
// it, each record followed by one evaluation; the list is read once that evaluation is done.
TEST(AlertEvaluation, DelaysAndFlappingFollowAToggledAddress) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path.string() + "\"\n";
  RunningAgent agent(run_dir("delays"), {storage});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = sign_in(agent);
  ASSERT_EQ(token.size(), 64u);

  const auto saved = agent.request(
      "POST", "/api/profiles", token,
      R"({"profile":{"name":"edge"},"match":{"expression":"false"},)"
      R"("alerts":[{"name":"link_lost","level":"warning","expression":"facts.ping_ok == false",)"
      R"("message":"{facts.ip} молчит","activate_after_seconds":2,"clear_after_seconds":2,)"
      R"("flap_window_seconds":600,"flap_threshold":2}]})");
  ASSERT_EQ(status_of(saved), "HTTP/1.1 204 No Content") << saved;
  // The test records reachability itself: the device's own chains wait in their paused queues.
  for (const std::string queue : {"reachability_poll", "metric_poll"})
    ASSERT_EQ(status_of(agent.request("PUT", "/api/queues/" + queue + "/paused", token, R"({"paused":true})")),
              "HTTP/1.1 204 No Content");
  const auto created = body_of(agent.request("POST", "/api/devices", token, R"({"ip":"10.0.0.9","profile":"edge"})"));
  const auto at = created.find(R"("id":")");
  ASSERT_NE(at, std::string::npos) << created;
  const std::string device_id = created.substr(at + 6, 36);

  boost::asio::io_context io;
  // Records the address as answering or silent, enqueues one evaluation and waits until no
  // evaluation is left pending or running.
  const auto observe = [&](bool answering) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      devices::SqlDeviceStore store(database, devices::SqlMetricStore::create(database), {});
      co_await store.record_reachability(uuid(device_id), answering, true, answering ? 0.0 : 100.0);
      queue::SqlQueueStore queue(database);
      json::Object payload;
      payload.emplace("device_id", json::Value(device_id));
      co_await queue.enqueue(QueueKind::AlertEval, json::Value(std::move(payload)), std::nullopt);
    });
    const std::string idle = R"("queue":"alert_eval","stats":{"pending":0,"in_progress":0,)";
    for (int i = 0; i < 200; ++i) {
      if (body_of(agent.request("GET", "/api/queues", token, "")).find(idle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const auto listed = [&](std::string_view state) {
    return body_of(agent.request(
        "GET", "/api/alerts?search=link_lost&state=" + std::string(state) + "&device_id=" + device_id, token, ""));
  };
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2200)); };

  // Silent once: the condition holds, but not yet for its two seconds.
  ASSERT_TRUE(observe(false)) << agent.err();
  EXPECT_THAT(listed("active"), HasSubstr(R"("items":[])"));
  pause();
  ASSERT_TRUE(observe(false));
  const auto active = listed("active");
  ASSERT_EQ(alert_ids(active).size(), 1u) << active << agent.err();
  EXPECT_THAT(active, HasSubstr(R"("name":"link_lost","row_key":null,"level":"Warning","message":"10.0.0.9 молчит")"));
  EXPECT_THAT(active, HasSubstr(R"("flapping":false)"));

  // Answering again: the alert stays until the address has answered for two seconds.
  ASSERT_TRUE(observe(true));
  EXPECT_EQ(alert_ids(listed("active")), alert_ids(active));
  pause();
  ASSERT_TRUE(observe(true));
  const auto cleared = listed("cleared");
  ASSERT_EQ(alert_ids(cleared).size(), 1u) << cleared;
  EXPECT_EQ(alert_ids(cleared), alert_ids(active));
  EXPECT_THAT(listed("active"), HasSubstr(R"("items":[])"));

  // Silent again: the second change within the window makes the new alert a flapping one.
  ASSERT_TRUE(observe(false));
  pause();
  ASSERT_TRUE(observe(false));
  const auto again = listed("active");
  ASSERT_EQ(alert_ids(again).size(), 1u) << again;
  EXPECT_NE(alert_ids(again), alert_ids(active));
  EXPECT_THAT(again, HasSubstr(R"("flapping":true)"));
  EXPECT_THAT(again, HasSubstr(R"("suppression_reason":"Подавлено: слишком много переключений за заданное окно")"));
}

}  // namespace alerts_test
}  // namespace corvantis::agent
