// Operator actions through the running process: the run endpoint's checks and repeat rule, the
// operator action worker running the job, its audit entry, and the backup views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <fstream>
#include <thread>

#include "agent/running_agent.hpp"
#include "core/base64.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "migration/migrator.hpp"
#include "testkit/services.hpp"

namespace corvantis::agent {
namespace device_actions_test {

using ::testing::HasSubstr;
using testing::RunningAgent;

bool status_is(const std::string& answer, int status) {
  return answer.rfind("HTTP/1.1 " + std::to_string(status), 0) == 0;
}
std::string field_text(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  auto start = at + key.size() + 3;
  auto end = body.find_first_of(",}", start);
  return body.substr(start, end - start);
}

TEST(DeviceActions, RunFollowAndAuditThroughTheAgent) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent);
  db::testing::TempDir dir;
  const std::string db_path = (dir.path / "main.db").string();
  const std::string key_text = base64::encode(std::string(32, '\x07'));

  // A device at 127.0.0.1 with a profile name and SSH credentials, but no pinned host key.
  boost::asio::io_context io;
  const auto device_id = db::testing::run(io, [&]() -> db::awaitable<devices::Uuid> {
    auto d = co_await db::connect("sqlite:" + db_path, db::testing::quiet());
    co_await migration::run_pending(d);
    auto metrics = devices::SqlMetricStore::create(d);
    devices::SqlDeviceStore built(d, metrics, nullptr);
    auto store = std::make_shared<devices::SqlDeviceStore>(std::move(built).with_secret_key(*secret::parse_key(key_text)));
    auto reg = co_await store->register_ip("127.0.0.1");
    co_await store->apply_profile(reg.device_id, "edge", "v1");
    devices::SshCredentials creds;
    creds.username = "ops";
    creds.auth = SshPassword{"pw"};
    creds.port = 1;
    co_await store->set_ssh_credentials(reg.device_id, creds);
    co_return reg.device_id;
  });
  const std::string id = boost::uuids::to_string(device_id);

  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path + "\"\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-actions-"),
                     {storage, {{"CORVANTIS_SECRET_KEY", key_text}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string first = token_of(agent.request("POST", "/api/auth/login", "",
                                                   R"({"username":"admin","password":"first-admin-password"})"));
  ASSERT_TRUE(status_is(agent.request("PUT", "/api/auth/password", first,
                                      R"({"current_password":"first-admin-password","new_password":"a-better-password"})"),
                        204));
  const std::string token = token_of(
      agent.request("POST", "/api/auth/login", "", R"({"username":"admin","password":"a-better-password"})"));
  ASSERT_EQ(token.size(), 64u);
  const std::string base = "/api/devices/" + id + "/actions";

  // The action word comes first, even before the device.
  auto unknown = agent.request("POST", "/api/devices/00000000-0000-4000-8000-000000000000/actions/poll_now", token, "");
  EXPECT_TRUE(status_is(unknown, 404)) << unknown;
  EXPECT_EQ(body_of(unknown), "unknown action");

  auto wait_final = [&](const std::string& job) {
    std::string view;
    agent.wait_until([&] {
      view = body_of(agent.request("GET", base + "/jobs/" + job, token, ""));
      return view.find("\"status\":\"done\"") != std::string::npos ||
             view.find("\"status\":\"failed\"") != std::string::npos;
    });
    return view;
  };

  // A test: queued, run by the worker (127.0.0.1 answers pings), done.
  auto queued = agent.request("POST", base + "/test", token, "");
  ASSERT_TRUE(status_is(queued, 202)) << queued;
  EXPECT_THAT(body_of(queued), HasSubstr("\"device_id\":\"" + id + "\",\"action\":\"test\",\"status\":\"pending\",\"result\":null,\"error\":null"));
  const std::string test_job = field_text(body_of(queued), "job_id");
  const std::string done = wait_final(test_job);
  EXPECT_THAT(done, HasSubstr("\"status\":\"done\""));
  EXPECT_THAT(done, HasSubstr(R"("result":{"ok":true,"ping_loss_pct":0.0,"ping_ok":true,"reason":null,"services":[]})"));
  // The same action again within 30 seconds is refused; another action is not.
  auto again = agent.request("POST", base + "/test", token, "");
  EXPECT_TRUE(status_is(again, 429)) << again;
  EXPECT_EQ(body_of(again), "this action was run recently; wait 30 seconds");

  // A backup of a device whose host key was never pinned fails with its reason code.
  auto backup = agent.request("POST", base + "/backup", token, "");
  ASSERT_TRUE(status_is(backup, 202)) << backup;
  const std::string backup_job = field_text(body_of(backup), "job_id");
  const std::string failed = wait_final(backup_job);
  EXPECT_THAT(failed, HasSubstr("\"status\":\"failed\",\"result\":null,\"error\":\"ssh_host_key_not_pinned\""));

  // Poll now and rediscover run the poll bodies inside the action: the device's profile is not
  // in the active set, so the poll fails with its reason; the identity poll is queued.
  auto poll = agent.request("POST", base + "/poll-now", token, "");
  ASSERT_TRUE(status_is(poll, 202)) << poll;
  EXPECT_THAT(wait_final(field_text(body_of(poll), "job_id")),
              HasSubstr("\"status\":\"failed\",\"result\":null,\"error\":\"profile_missing\""));
  auto rediscover = agent.request("POST", base + "/rediscover", token, "");
  ASSERT_TRUE(status_is(rediscover, 202)) << rediscover;
  EXPECT_THAT(wait_final(field_text(body_of(rediscover), "job_id")),
              HasSubstr(R"("status":"done","result":{"message":"identity_check_queued"},"error":null)"));

  // The list: newest first, results left out.
  auto list = agent.request("GET", base, token, "");
  ASSERT_TRUE(status_is(list, 200)) << list;
  EXPECT_LT(body_of(list).find("\"job_id\":" + backup_job), body_of(list).find("\"job_id\":" + test_job));
  EXPECT_THAT(body_of(list), ::testing::Not(HasSubstr("\"ok\":true")));

  // No backup exists yet.
  auto backups = agent.request("GET", "/api/devices/" + id + "/backups", token, "");
  EXPECT_TRUE(status_is(backups, 200)) << backups;
  EXPECT_EQ(body_of(backups), "[]");
  auto none = agent.request("GET", "/api/devices/" + id + "/backups/" + backup_job, token, "");
  EXPECT_TRUE(status_is(none, 404)) << none;
  EXPECT_EQ(body_of(none), "no such backup");

  // The worker's audit entries, besides the layer's entries of the two requests.
  auto journal = body_of(agent.request("GET", "/api/journal?limit=50", token, ""));
  EXPECT_THAT(journal, HasSubstr("Действие оператора: Test: done"));
  EXPECT_THAT(journal, HasSubstr("Действие оператора: Backup: failed"));
  EXPECT_THAT(journal, HasSubstr("\"method\":\"WORKER\""));
  EXPECT_THAT(journal, HasSubstr("\"reason\":\"ssh_host_key_not_pinned\""));
}

// The test action runs the profile's service checks through the agent's service checker, the
// one the device's service-check chain uses, against real peers: nginx and a closed port.
TEST(DeviceActions, TestRunsTheProfilesServiceChecksAgainstRealPeers) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTP", http);
  db::testing::TempDir dir;
  const std::string db_path = (dir.path / "main.db").string();
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path + "\"\n"
                              "[poll_intervals]\nprofiles_reload_secs = 1\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-actions-"),
                     {storage, {{"CORVANTIS_SECRET_KEY", base64::encode(std::string(32, '\x07'))}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };

  const std::string http_port = http.substr(http.rfind(':') + 1);
  const std::string closed = std::to_string(testing::free_port());
  const std::string checks =
      R"({"name":"web","protocol":"http","port":)" + http_port + R"(,"path":"ok","body_contains":"ok page"},)" +
      R"({"name":"missing","protocol":"http","port":)" + http_port + R"(,"path":"/missing"},)" +
      R"({"name":"off","protocol":"tcp","target":"10.9.9.9","port":1,"enabled":false},)" +
      R"({"name":"closed","protocol":"tcp","port":)" + closed + "}";
  ASSERT_TRUE(status_is(ask("POST", "/api/profiles",
                            R"({"profile":{"name":"svc"},"match":{"expression":"false"},"service_checks":{"checks":[)" +
                                checks + "]}}"),
                        204));
  ASSERT_TRUE(status_is(ask("POST", "/api/profiles",
                            R"({"profile":{"name":"foreign"},"match":{"expression":"false"},"service_checks":{"checks":[)"
                            R"({"name":"web","protocol":"http","port":)" + http_port +
                                R"(},{"name":"elsewhere","protocol":"tcp","target":"127.0.0.9","port":22}]}})"),
                        204));
  auto device = [&](const std::string& ip, const std::string& profile) {
    const auto body = body_of(ask("POST", "/api/devices", R"({"ip":")" + ip + R"(","profile":")" + profile + R"("})"));
    const auto at = body.find(R"("id":")");
    return at == std::string::npos ? std::string() : body.substr(at + 6, 36);
  };
  const std::string checked = device("127.0.0.1", "svc");
  const std::string refused = device("127.0.0.2", "foreign");
  ASSERT_EQ(checked.size(), 36u);
  ASSERT_EQ(refused.size(), 36u);

  // The action reads the profile from the active set: give the reload its second.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto test_of = [&](const std::string& id) {
    const auto queued = ask("POST", "/api/devices/" + id + "/actions/test");
    const std::string job = field_text(body_of(queued), "job_id");
    std::string view;
    agent.wait_until([&] {
      view = body_of(ask("GET", "/api/devices/" + id + "/actions/jobs/" + job));
      return view.find(R"("status":"done")") != std::string::npos ||
             view.find(R"("status":"failed")") != std::string::npos;
    });
    return view;
  };
  EXPECT_THAT(test_of(checked),
              HasSubstr(R"("status":"done","result":{"ok":false,"ping_loss_pct":0.0,"ping_ok":true,"reason":null,)"
                        R"("services":[{"name":"web","ok":true,"reason":null},)"
                        R"({"name":"missing","ok":false,"reason":"service_check_failed"},)"
                        R"({"name":"closed","ok":false,"reason":"service_check_failed"}]},"error":null)"));
  EXPECT_THAT(test_of(refused), HasSubstr(R"("status":"failed","result":null,"error":"service_target_not_allowed")"));

  // Deleting a checked device drops what its chains remembered; the address can come back.
  EXPECT_TRUE(status_is(ask("DELETE", "/api/devices/" + checked), 204));
  const std::string again = device("127.0.0.1", "svc");
  EXPECT_EQ(again.size(), 36u);
  EXPECT_NE(again, checked);
}

// Poll now against a real agent: every SNMP metric of the profile is polled at once, whatever
// its schedule, the failed ones are named, the values show in the device view, and the run
// re-arms nothing (the device's own chain keeps its one job, held in a paused queue).
TEST(DeviceActions, PollNowPollsEveryMetricAtOnceAndNamesTheFailedOnes) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  const std::string port = snmpd.substr(snmpd.rfind(':') + 1);
  db::testing::TempDir dir;
  const std::string db_path = (dir.path / "main.db").string();
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path + "\"\n"
                              "[poll_intervals]\nprofiles_reload_secs = 1\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-poll-now-"),
                     {storage, {{"CORVANTIS_SECRET_KEY", base64::encode(std::string(32, '\x07'))}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };
  ASSERT_TRUE(status_is(ask("PUT", "/api/queues/metric_poll/paused", R"({"paused":true})"), 204));
  // A daily metric and one the agent does not have; the chain would poll neither now.
  ASSERT_TRUE(status_is(ask("POST", "/api/profiles",
                            R"({"profile":{"name":"daily"},"match":{"expression":"false"},"metrics":{"poll":{)"
                            R"("uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"time":"03:00"}},)"
                            R"("absent":{"oid":"1.3.6.1.4.1.8072.9999.77.0","schedule":{"interval_secs":86400}}}}})"),
                        204));
  const auto created = ask("POST", "/api/devices",
                           R"({"ip":"127.0.0.4","profile":"daily","snmp_auth":{"kind":"community","version":"v2c","community":"public"},"snmp_port":)" +
                               port + "}");
  ASSERT_TRUE(status_is(created, 200)) << created;
  const std::string id = body_of(created).substr(body_of(created).find("\"id\":\"") + 6, 36);
  // The profile reaches the active set at the next reload.
  ASSERT_TRUE(agent.wait_until([&] {
    return body_of(ask("GET", "/api/profiles")).find("\"daily\"") != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const std::string base = "/api/devices/" + id + "/actions";
  const auto queued = ask("POST", base + "/poll-now");
  ASSERT_TRUE(status_is(queued, 202)) << queued;
  const std::string job = field_text(body_of(queued), "job_id");
  std::string view;
  ASSERT_TRUE(agent.wait_until([&] {
    view = body_of(ask("GET", base + "/jobs/" + job));
    return view.find("\"status\":\"done\"") != std::string::npos || view.find("\"status\":\"failed\"") != std::string::npos;
  }));
  EXPECT_THAT(view, HasSubstr(R"("status":"done","result":{"failed_metrics":["absent"],"message":"poll_completed","metric_count":2},"error":null)"))
      << view;
  const auto device = body_of(ask("GET", "/api/devices/" + id));
  EXPECT_THAT(device, ::testing::ContainsRegex(R"re("name":"uptime","value":[0-9]+,"error":null)re")) << device;
  EXPECT_THAT(device, ::testing::ContainsRegex(R"re("name":"absent","value":null,"error":"[^"]+")re")) << device;
  const auto queues = body_of(ask("GET", "/api/queues"));
  const auto at = queues.find(R"("queue":"metric_poll")");
  ASSERT_NE(at, std::string::npos) << queues;
  EXPECT_THAT(queues.substr(at, queues.find('}', at) - at), HasSubstr(R"("pending":1)")) << queues;
}

// Backups end to end against sshd: the device's SSH metric pins the host key on first contact,
// backups run through the endpoint, and the stored configurations list, download and diff
// (normalised: credentials redacted, uptime stripped, CRLF gone, the non-UTF-8 byte replaced).
// The second backup follows a profile edit that makes the other command the backup command.
// (The 202 bytes are the device's 200 with the one invalid byte replaced by U+FFFD.)
TEST(DeviceActions, BackupsPinListDownloadAndDiffThroughTheAgent) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SSHD", sshd);
  const std::string ssh_port = sshd.substr(sshd.rfind(':') + 1);
  const std::string user = testkit::env("CORVANTIS_TEST_SSHD_USER").value_or("");
  const std::string password = testkit::env("CORVANTIS_TEST_SSHD_PASSWORD").value_or("");
  std::string fingerprint;
  {
    std::ifstream in(testkit::env("CORVANTIS_TEST_SSHD_DIR").value_or("") + "/host_ed25519.fp");
    std::getline(in, fingerprint);
  }
  ASSERT_THAT(fingerprint, ::testing::StartsWith("SHA256:"));
  db::testing::TempDir dir;
  const std::string db_path = (dir.path / "main.db").string();
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path + "\"\n"
                              "[poll_intervals]\nprofiles_reload_secs = 1\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-backups-"),
                     {storage, {{"CORVANTIS_SECRET_KEY", base64::encode(std::string(32, '\x07'))}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };
  const auto profile = [](const std::string& command) {
    return R"({"profile":{"name":"router"},"match":{"expression":"false"},"metrics":{"poll":{)"
           R"("config":{"command":")" + command + R"(","schedule":{"interval_secs":2}}}}})";
  };
  ASSERT_TRUE(status_is(ask("POST", "/api/profiles", profile("show running-config")), 204));
  ASSERT_TRUE(agent.wait_until([&] { return body_of(ask("GET", "/api/profiles")).find("\"router\"") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto created = ask("POST", "/api/devices", R"({"ip":"127.0.0.1","profile":"router"})");
  ASSERT_TRUE(status_is(created, 200)) << created;
  const std::string id = body_of(created).substr(body_of(created).find("\"id\":\"") + 6, 36);
  ASSERT_TRUE(status_is(ask("PUT", "/api/devices/" + id + "/ssh_credentials",
                            R"({"username":")" + user + R"(","auth":{"kind":"password","password":")" + password +
                                R"("},"port":)" + ssh_port + "}"),
                        204));

  // The device's metric chain polls the SSH metric, which learns the host key on first contact.
  const std::string base = "/api/devices/" + id + "/actions";
  auto final_view = [&](const std::string& queued) {
    const std::string job = field_text(body_of(queued), "job_id");
    std::string view;
    agent.wait_until([&] {
      view = body_of(ask("GET", base + "/jobs/" + job));
      return view.find("\"status\":\"done\"") != std::string::npos ||
             view.find("\"status\":\"failed\"") != std::string::npos;
    });
    return std::pair(job, view);
  };
  ASSERT_TRUE(agent.wait_until([&] {
    return body_of(ask("GET", "/api/devices/" + id)).find(R"("known_host_key":")" + fingerprint + "\"") != std::string::npos;
  })) << body_of(ask("GET", "/api/devices/" + id));

  const auto first = final_view(ask("POST", base + "/backup"));
  ASSERT_THAT(first.second, HasSubstr(R"("status":"done")")) << first.second;
  // The other command becomes the backup command once the edited profile is active.
  ASSERT_TRUE(status_is(ask("POST", "/api/profiles", profile("show configuration")), 204));
  // Also past the 30 s within which the same action on the device is refused.
  std::this_thread::sleep_for(std::chrono::seconds(31));
  const auto second = final_view(ask("POST", base + "/backup"));
  ASSERT_THAT(second.second, HasSubstr(R"("status":"done")")) << second.second;

  // Listed newest first; the stored text never leaves encrypted.
  const auto list = ask("GET", "/api/devices/" + id + "/backups");
  ASSERT_TRUE(status_is(list, 200)) << list;
  EXPECT_LT(body_of(list).find("\"job_id\":" + second.first), body_of(list).find("\"job_id\":" + first.first));
  EXPECT_THAT(body_of(list), ::testing::Not(HasSubstr("configuration_encrypted")));

  const std::string replaced = "caf\xEF\xBF\xBD uplink";
  const auto download = ask("GET", "/api/devices/" + id + "/backups/" + first.first);
  ASSERT_TRUE(status_is(download, 200)) << download;
  EXPECT_THAT(download, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(download, HasSubstr("Content-Disposition: attachment; filename=configuration.txt"));
  EXPECT_THAT(body_of(download),
              ::testing::StartsWith(R"({"bytes":202,"configuration":")"
                                    R"(hostname edge-1\n!\nsnmp-server community [REDACTED]\n)"
                                    R"(username admin password [REDACTED]\ninterface Gi0/1\n description )" + replaced +
                                    R"(\n ip address 192.0.2.1 255.255.255.0\nuptime [NORMALIZED]\nend",)"))
      << download;

  const auto diff = ask("GET", "/api/devices/" + id + "/backups/" + first.first + "/diff/" + second.first);
  ASSERT_TRUE(status_is(diff, 200)) << diff;
  EXPECT_THAT(body_of(diff),
              ::testing::StartsWith(R"({"diff":"--- left\n+++ right\n  hostname edge-1\n  !\n)"
                                    R"(  snmp-server community [REDACTED]\n  username admin password [REDACTED]\n)"
                                    R"(  interface Gi0/1\n   description )" + replaced +
                                    R"(\n-  ip address 192.0.2.1 255.255.255.0\n+  ip address 192.0.2.9 255.255.255.0\n)"
                                    R"(  uptime [NORMALIZED]\n  end\n","left":{)"))
      << diff;

  const auto journal = body_of(ask("GET", "/api/journal?limit=50"));
  EXPECT_THAT(journal, HasSubstr("Действие оператора: Backup: done"));
}

}  // namespace device_actions_test
}  // namespace corvantis::agent
