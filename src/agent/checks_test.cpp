// Reachability and service checks through the running process: a device whose profile checks
// the real peers (nginx, sshd, snmpd, a closed port) shows its "service_checks" rows and its
// reachability in the device view; a silent device shows a failed ping; POST
// "/api/service-discovery" answers its cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/running_agent.hpp"
#include "checks/test_peers.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "queue/payloads.hpp"
#include "queue/sql_store.hpp"
#include "testkit/services.hpp"

namespace corvantis::agent {
namespace checks_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AgentOptions;
using testing::RunningAgent;

// Devices keep their SNMP communities sealed, which needs the key.
constexpr const char* kSecretKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Takes the text after the last colon. Without a colon, npos + 1 wraps to 0 and the whole string
// is returned.
std::string port_of(const std::string& host_port) { return host_port.substr(host_port.rfind(':') + 1); }

// Latencies differ from run to run; everything else is compared exactly.
std::string masked(const std::string& text) {
  // Matches digits only, so a null latency stays visible and still has to be expected as null.
  return std::regex_replace(text, std::regex(R"("latency_ms":[0-9]+)"), R"("latency_ms":N)");
}

// Finds the first "id" key with a string value and takes the 36 characters of its UUID, or gives
// "" if there is none. A "device_id" key does not match, because the pattern needs a quote
// directly before id; callers holding such an answer rebuild an "id" key first.
std::string device_id_of(const std::string& view) {
  const auto at = view.find("\"id\":\"");
  return at == std::string::npos ? std::string() : view.substr(at + 6, 36);
}

// The JSON value of the device view's metric of that name ("" while it has none).
std::string metric_value(const std::string& view, const std::string& name) {
  // Relies on "name" and "value" standing next to each other in this order in the view.
  const std::string key = R"({"name":")" + name + R"(","value":)";
  const auto at = view.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  // The value runs up to the metric's own error key. Errors inside service check rows do not end
  // it early: there "error" is the first field and follows a brace, not a comma. If the key is
  // missing, the subtraction still gives a huge length and substr stops at the end of the text.
  const auto end = view.find(R"(,"error":)", start);
  return view.substr(start, end - start);
}

// What the profile-apply and identity jobs do for a device: start its two chains. Done here
// over the agent's own database, as those jobs would.
void start_chains(const std::filesystem::path& database, const std::string& device_id, bool service_checks) {
  // Runs the coroutine on a private io_context, so the jobs are queued before the function
  // returns.
  boost::asio::io_context io;
  db::testing::run(io, [&]() -> boost::asio::awaitable<void> {
    // Opens the SQLite file the running agent is using, so jobs queued here are found by the
    // agent's own workers.
    auto db = co_await db::connect("sqlite:" + database.string(), db::testing::quiet(1));
    queue::SqlQueueStore queue(db);
    auto metrics = devices::SqlMetricStore::create(db);
    devices::SqlDeviceStore devices(db, metrics, nullptr);
    devices::Uuid id{};
    auto parsed = json::from_value<devices::Uuid>(json::Value(device_id));
    // Dereferenced without a check: the caller must pass a well-formed UUID, which is why the
    // tests assert a 200 answer before they read the id.
    id = *parsed;
    queue::ReachabilityPollPayload reach;
    reach.device_id = id;
    std::optional<std::string> no_key;
    co_await queue.enqueue(QueueKind::ReachabilityPoll, queue::write_payload(reach), no_key);
    // The silent device has no profile and so no checks to run; it gets the reachability chain
    // alone.
    if (service_checks) {
      // The check payload carries the device's current poll generation, read from the same
      // database right before queueing; 0 is used when the store returns none.
      auto generation = co_await devices.poll_generation(id);
      queue::ServiceCheckPollPayload checks;
      checks.device_id = id;
      checks.generation = static_cast<std::uint64_t>(generation.value_or(0));
      co_await queue.enqueue(QueueKind::ServiceCheckPoll, queue::write_payload(checks), no_key);
    }
  });
}

TEST(ChecksThroughTheAgent, DeviceViewShowsServiceChecksAndReachability) {
  // Each macro's second argument becomes a string variable with the address of a real peer.
  // port_of cuts the port out of it, while silent_ip is used whole.
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTP", http);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTPS", https);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SSHD", sshd);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent_ip);
  // The peer lives only inside the lambda. It is destroyed on return, which leaves a port number
  // with no listener, so the "closed" check is refused.
  const std::string closed = std::to_string([] {
    checks::testing::Peer gone(checks::testing::silent());
    return gone.port();
  }());

  // Declared before the agent, so it is destroyed after it and the database directory outlives the
  // process using it.
  db::testing::TempDir dir;
  const auto database = dir.path / "main.db";
  // One-second intervals and 100 ms worker polling let both chains finish well within the
  // 30-second waits below.
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + database.string() + "\"\n"
                             "[poll_intervals]\nreachability_secs = 1\nservice_check_secs = 1\n"
                             "[worker_poll_interval]\nreachability_poll_ms = 100\nservice_check_poll_ms = 100\n";
  // The key is passed in the environment because the first device is created with an SNMP
  // community.
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-checks-"),
                     AgentOptions{config, {{"CORVANTIS_SECRET_KEY", kSecretKey}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };
  // A 300 ms timeout without retries makes the ping of the silent device fail quickly. It is saved
  // before the devices exist, so their pings run with it.
  ASSERT_EQ(status_code(ask("PUT", "/api/settings/ping", R"({"timeout_ms":300,"retries":0})")), 204);

  // Seven checks, one per outcome: open port, page with matching body, 404 over TLS, SSH, refused
  // port, disabled check, and a target other than the device. The web check's path has no leading
  // slash and is still expected to succeed.
  const std::string checks =
      R"({"name":"web-port","protocol":"tcp","port":)" + port_of(http) + "}," +
      R"({"name":"web","protocol":"http","port":)" + port_of(http) + R"(,"path":"ok","body_contains":"ok page"},)" +
      R"({"name":"tls-missing","protocol":"https","port":)" + port_of(https) + R"(,"path":"/missing"},)" +
      R"({"name":"ssh","protocol":"ssh","port":)" + port_of(sshd) + "}," +
      R"({"name":"closed","protocol":"tcp","port":)" + closed + "}," +
      R"({"name":"off","protocol":"tcp","port":1,"enabled":false},)" +
      R"({"name":"elsewhere","protocol":"tcp","target":"10.9.9.9","port":22})";
  // The match expression is false, so the device gets this profile by naming it in its own request
  // and not by a match.
  auto saved = ask("POST", "/api/profiles",
                   R"({"profile":{"name":"svc","priority":5},"match":{"expression":"false"},)"
                   R"("service_checks":{"checks":[)" + checks + "]}}");
  ASSERT_EQ(status_code(saved), 204) << saved;

  auto created = ask("POST", "/api/devices",
                     R"({"ip":"127.0.0.1","profile":"svc","snmp_port":)" + port_of(snmpd) +
                         R"(,"snmp_auth":{"kind":"community","version":"v2c","community":"public"}})");
  ASSERT_EQ(status_code(created), 200) << created;
  const std::string id = device_id_of(body_of(created));
  // Created with an address alone: no profile and no SNMP settings.
  auto silent = ask("POST", "/api/devices", R"({"ip":")" + silent_ip + R"("})");
  ASSERT_EQ(status_code(silent), 200) << silent;
  const std::string silent_id = device_id_of(body_of(silent));
  // The chains need the ids from the answers above, so they can start only after both devices are
  // created.
  start_chains(database, id, true);
  start_chains(database, silent_id, false);

  // Rows keep the order of the profile's list. Six of the seven checks appear: the disabled one
  // leaves no row. The "elsewhere" row has an error but no latency, because a target that differs
  // from the device's address is reported without a probe. Fields are in alphabetical order, which
  // also puts "error" first.
  const std::string expected =
      R"([{"index":"web-port","fields":{"latency_ms":N,"name":"web-port","ok":true,"protocol":"tcp","target":"127.0.0.1:)" +
      port_of(http) + R"("}},)" +
      R"({"index":"web","fields":{"latency_ms":N,"name":"web","ok":true,"protocol":"http","target":"127.0.0.1:)" +
      port_of(http) + R"("}},)" +
      R"({"index":"tls-missing","fields":{"error":"unexpected status 404 Not Found","latency_ms":N,"name":"tls-missing","ok":false,"protocol":"https","target":"127.0.0.1:)" +
      port_of(https) + R"("}},)" +
      R"({"index":"ssh","fields":{"latency_ms":N,"name":"ssh","ok":true,"protocol":"ssh","target":"127.0.0.1:)" +
      port_of(sshd) + R"("}},)" +
      R"({"index":"closed","fields":{"error":"Connection refused","latency_ms":N,"name":"closed","ok":false,"protocol":"tcp","target":"127.0.0.1:)" +
      closed + R"("}},)" +
      R"({"index":"elsewhere","fields":{"error":"service-check target must equal the device management IP","name":"elsewhere","ok":false,"protocol":"tcp","target":"10.9.9.9:22"}}])";
  std::string view;
  // Service checks and reachability come from separate chains that finish in either order, so the
  // wait needs both results in one view. The last view is kept outside the lambda for the checks
  // and the failure message that follow.
  EXPECT_TRUE(agent.wait_until(
      [&] {
        view = body_of(ask("GET", "/api/devices/" + id));
        return !metric_value(view, "service_checks").empty() && view.find(R"("snmp_ok":true)") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << view << "\n" << agent.err();
  // Compares the whole list, so an extra row for the disabled check would fail here too.
  EXPECT_EQ(masked(metric_value(view, "service_checks")), expected);
  EXPECT_THAT(view, HasSubstr(R"("ping_ok":true)"));
  EXPECT_THAT(view, HasSubstr(R"("ping_loss_pct":0.0)"));

  // The chain goes on: a later run records again (the history grows past one run).
  std::string silent_view;
  EXPECT_TRUE(agent.wait_until(
      [&] {
        silent_view = body_of(ask("GET", "/api/devices/" + silent_id));
        return silent_view.find(R"("ping_ok":false)") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << silent_view;
  // With no retries there is a single outcome to report: everything lost. SNMP is reported as
  // failed as well.
  EXPECT_THAT(silent_view, HasSubstr(R"("ping_loss_pct":100.0)"));
  EXPECT_THAT(silent_view, HasSubstr(R"("snmp_ok":false)"));
  // Both output streams are joined so that the test does not depend on which one the log goes to.
  EXPECT_THAT(agent.out() + agent.err(), HasSubstr("service check failed"));
}

TEST(ChecksThroughTheAgent, ServiceDiscoveryCases) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTP", http);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent_ip);
  db::testing::TempDir dir;
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + (dir.path / "main.db").string() + "\"\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-discovery-"),
                     AgentOptions{config, {}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  auto ask = [&](const std::string& body) { return agent.request("POST", "/api/service-discovery", token, body); };

  // Stored profiles in name order: the highest priority has no enabled check; two pairs of
  // equal priorities.
  const std::string web = port_of(http);
  // Builds a profile that matches no device by expression, so discovery alone can bring it into
  // play through its checks.
  auto profile = [](const std::string& name, int priority, const std::string& checks) {
    return R"({"profile":{"name":")" + name + R"(","priority":)" + std::to_string(priority) +
           R"(},"match":{"expression":"false"},"service_checks":{"checks":[)" + checks + "]}}";
  };
  // The order of preference to keep in mind: 0-top has priority 9 but just a disabled check,
  // y-more and z-more share 8, a-tcp and b-web share 7. The checks of y-more fail with a 404 and
  // those of z-more succeed, which makes the SNMP case and the check case below choose different
  // profiles.
  for (const std::string& body : {
           profile("0-top", 9, R"({"name":"off","protocol":"tcp","port":1,"enabled":false})"),
           profile("a-tcp", 7, R"({"name":"port","protocol":"tcp","port":)" + web + R"(,"target":"10.9.9.9"})"),
           profile("b-web", 7, R"({"name":"page","protocol":"http","port":)" + web +
                                   R"(,"path":"/ok"},{"name":"ssh","protocol":"ssh","port":1})"),
           profile("y-more", 8, R"({"name":"miss","protocol":"http","port":)" + web + R"(,"path":"/missing"})"),
           profile("z-more", 8, R"({"name":"page","protocol":"http","port":)" + web + R"(,"path":"ok"})"),
       }) {
    auto saved = agent.request("POST", "/api/profiles", token, body);
    ASSERT_EQ(status_code(saved), 204) << saved;
  }

  struct Refusal {
    std::string body;
    int status;
    std::string text;  // the whole answer, or its start for the body reader's texts
  };
  // Values that parse but make no sense get 400; a body of the wrong shape or type gets 422 with
  // the path of the field. The six protocols are all "tcp", so the limit of five counts entries as
  // sent, repeats included.
  const Refusal refusals[] = {
      {R"({"ip":"10.0.0.256"})", 400, "ip must be a valid IPv4 address"},
      {R"({"ip":"router-1"})", 400, "ip must be a valid IPv4 address"},
      {R"({"ip":"10.0.0.5","protocols":[]})", 400, "protocols must not be empty"},
      {R"({"ip":"10.0.0.5","protocols":["tcp","tcp","tcp","tcp","tcp","tcp"]})", 400,
       "at most 5 protocols may be requested"},
      {R"({"ip":"10.0.0.5","timeout_ms":0})", 400, "timeout_ms must be greater than zero"},
      {R"({"ip":"10.0.0.5","protocols":["tcp",5]})", 422,
       "Failed to deserialize the JSON body into the target type: protocols[1]: invalid type: integer `5`, expected a string"},
      {R"({"ip":"10.0.0.5","snmp_port":70000})", 422,
       "Failed to deserialize the JSON body into the target type: snmp_port: invalid value: integer `70000`, expected u16"},
      {R"({"protocols":["tcp"]})", 422, "Failed to deserialize the JSON body into the target type: missing field `ip`"},
  };
  for (const auto& r : refusals) {
    auto answer = ask(r.body);
    EXPECT_EQ(status_code(answer), r.status) << r.body << "\n" << answer;
    EXPECT_THAT(body_of(answer), StartsWith(r.text)) << r.body;
  }

  // SNMP answers: the highest priority with an enabled check, ties by the smaller name; an
  // unknown word is reported; blanks around the address are dropped.
  auto by_snmp = ask(R"({"ip":" 127.0.0.1 ","protocols":["HTTP","snmp"],"snmp_port":)" + port_of(snmpd) + "}");
  ASSERT_EQ(status_code(by_snmp), 200) << by_snmp;
  const auto snmp_body = body_of(by_snmp);
  // The answer calls the id "device_id", which device_id_of does not match. Skipping the 12
  // characters of that key and putting {"id": in front gives it the form it looks for.
  const auto device = device_id_of(R"({"id":)" + snmp_body.substr(snmp_body.find("\"device_id\":") + 12));
  // 0-top is passed over despite its priority 9, as its one check is disabled; y-more and z-more
  // tie at 8 and the smaller name wins. Protocol words are case-sensitive: "HTTP" is echoed as
  // sent and reported as unsupported, without failing the request.
  EXPECT_EQ(masked(snmp_body),
            R"({"ip":"127.0.0.1","device_id":")" + device + R"(","profile":"y-more","created":true,"results":[)"
            R"({"protocol":"HTTP","profile":null,"service":null,"ok":false,"latency_ms":null,)"
            R"("error":"unsupported protocol; use snmp, ssh, http, https, or tcp"},)"
            R"({"protocol":"snmp","profile":null,"service":null,"ok":true,"latency_ms":N,"error":null}]})");
  // The device exists now: not created again; its profile applied.
  auto view = body_of(agent.request("GET", "/api/devices/" + device, token, ""));
  EXPECT_THAT(view, HasSubstr(R"("profile":"y-more")"));

  // Checks probe the requested address only (a check's own target is ignored); a success of
  // equal priority does not replace the choice, a higher one does.
  auto by_checks = ask(R"({"ip":"127.0.0.2","protocols":["tcp","http","ssh"],"timeout_ms":500})");
  ASSERT_EQ(status_code(by_checks), 200) << by_checks;
  const auto checks_body = masked(body_of(by_checks));
  EXPECT_THAT(checks_body,
              HasSubstr(R"("profile":"z-more","created":true,"results":[)"
                        R"({"protocol":"tcp","profile":"a-tcp","service":"port","ok":true,"latency_ms":N,"error":null},)"
                        R"({"protocol":"http","profile":"b-web","service":"page","ok":true,"latency_ms":N,"error":null},)"
                        R"({"protocol":"http","profile":"y-more","service":"miss","ok":false,"latency_ms":N,)"
                        R"("error":"unexpected status 404 Not Found"},)"
                        R"({"protocol":"http","profile":"z-more","service":"page","ok":true,"latency_ms":N,"error":null},)"
                        R"({"protocol":"ssh","profile":"b-web","service":"ssh","ok":false,"latency_ms":N,)"
                        R"("error":"Connection refused"}]})"))
      << checks_body;
  // An existing device: not created again; the first success of the highest priority wins.
  auto again = body_of(ask(R"({"ip":"127.0.0.2","protocols":["tcp","http"]})"));
  EXPECT_THAT(again, HasSubstr(R"("profile":"z-more","created":false,)"));
  // The device it registered is checked by its profile's chain from then on: no discovery
  // configuration covers it.
  const auto raw_checks = body_of(by_checks);
  // The same rebuilding of the "id" key as for the SNMP answer.
  const auto checked = device_id_of(R"({"id":)" + raw_checks.substr(raw_checks.find("\"device_id\":") + 12));
  std::string checked_view;
  // start_chains is not called in this test, so the metric can appear only if the agent began the
  // chain itself after registering the device.
  EXPECT_TRUE(agent.wait_until([&] {
    checked_view = body_of(agent.request("GET", "/api/devices/" + checked, token, ""));
    return checked_view.find(R"("name":"service_checks")") != std::string::npos;
  })) << checked_view;
  // "page" is the check of z-more, the profile chosen above.
  EXPECT_THAT(checked_view, HasSubstr(R"("index":"page","fields":{"latency_ms":)")) << checked_view;

  // Nothing answers: nothing registered. The probe limit is at most 10 seconds.
  auto nothing = ask(R"({"ip":")" + silent_ip + R"(","protocols":["snmp"],"timeout_ms":60000})");
  // Finding nothing is still a 200: the outcome is in the results, with a null device and
  // "created" false.
  ASSERT_EQ(status_code(nothing), 200) << nothing;
  const auto nothing_body = body_of(nothing);
  EXPECT_EQ(masked(nothing_body), R"({"ip":")" + silent_ip + R"(","device_id":null,"profile":null,"created":false,"results":[)"
                                  R"({"protocol":"snmp","profile":null,"service":null,"ok":false,"latency_ms":N,"error":"timed out"}]})");
  // Skips the 13 characters of the key; stoull then stops at the comma after the number. The
  // unmasked body is needed here.
  const auto latency = std::stoull(nothing_body.substr(nothing_body.find("\"latency_ms\":") + 13));
  // The request asked for 60000 ms. A latency of at least 10000 but below 60000 shows that the
  // limit was lowered to 10 seconds and that the probe used all of it.
  EXPECT_GE(latency, 10000u);
  EXPECT_LT(latency, 60000u);
  // The device list confirms that the address was not stored, beyond what the discovery answer
  // says about itself.
  EXPECT_THAT(body_of(agent.request("GET", "/api/devices?search=" + silent_ip, token, "")), HasSubstr(R"("total":0)"));
}

// Addresses no device can have are refused with 422 naming the address; private ranges and
// the agent's own host are still accepted (an unknown protocol word keeps those requests from
// probing anything, so nothing is registered).
TEST(ChecksThroughTheAgent, ServiceDiscoveryRefusesAddressesNoDeviceCanHave) {
  db::testing::TempDir dir;
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + (dir.path / "main.db").string() + "\"\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-discovery-refused-"),
                     AgentOptions{config, {}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);

  struct Case {
    std::string ip;
    std::string answer;  // the whole text of a refusal, or the start of an accepted answer
  };
  const std::string refused = "ip must not be an unspecified, link-local, multicast, reserved or broadcast address (";
  const Case cases[] = {
      {"0.0.0.0", refused + "0.0.0.0)"},
      {"0.1.2.3", refused + "0.1.2.3)"},
      {"169.254.169.254", refused + "169.254.169.254)"},
      {" 169.254.0.1 ", refused + "169.254.0.1)"},
      {"224.0.0.1", refused + "224.0.0.1)"},
      {"239.255.255.250", refused + "239.255.255.250)"},
      {"240.0.0.1", refused + "240.0.0.1)"},
      {"255.255.255.255", refused + "255.255.255.255)"},
      {"127.0.0.1", R"({"ip":"127.0.0.1","device_id":null,)"},
      {"10.20.30.40", R"({"ip":"10.20.30.40","device_id":null,)"},
      {"192.168.1.1", R"({"ip":"192.168.1.1","device_id":null,)"},
      {"169.255.0.1", R"({"ip":"169.255.0.1","device_id":null,)"},
  };
  for (const auto& c : cases) {
    const auto answer =
        agent.request("POST", "/api/service-discovery", token, R"({"ip":")" + c.ip + R"(","protocols":["HTTP"]})");
    // An accepted answer is a JSON object and a refusal is plain text, so the first character of
    // the expected text tells the two apart.
    const bool accepted = c.answer.starts_with("{");
    EXPECT_EQ(status_code(answer), accepted ? 200 : 422) << c.ip << "\n" << answer;
    // The rest of an accepted answer is left open, while a refusal must match to the last
    // character.
    if (accepted)
      EXPECT_THAT(body_of(answer), StartsWith(c.answer)) << c.ip;
    else
      EXPECT_EQ(body_of(answer), c.answer) << c.ip;
  }
}

}  // namespace checks_test
}  // namespace corvantis::agent

namespace corvantis::agent {
namespace checks_test {

// A profile edit makes its device's checks due at once: with an interval of an hour, the
// edited list's rows show up within seconds of the save, not at the next interval.
TEST(ChecksThroughTheAgent, AProfileEditRunsItsChecksAtOnce) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTP", http);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  db::testing::TempDir dir;
  // Only the check interval is an hour. The worker still looks for due jobs every 100 ms, so a
  // check made due by a save is picked up almost at once.
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + (dir.path / "main.db").string() + "\"\n"
                             "[poll_intervals]\nservice_check_secs = 3600\n"
                             "[worker_poll_interval]\nservice_check_poll_ms = 100\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-recheck-"),
                     AgentOptions{config, {{"CORVANTIS_SECRET_KEY", kSecretKey}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };
  const std::string web = port_of(http);
  // The profile name is fixed, so posting a second body edits the stored profile instead of adding
  // another one.
  auto profile = [&](const std::string& checks) {
    return R"({"profile":{"name":"svc","priority":5},"match":{"expression":"true"},)"
           R"("service_checks":{"checks":[)" + checks + "]}}";
  };
  const std::string first = R"({"name":"web-port","protocol":"tcp","port":)" + web + "}";
  // Saved before the device is created, because the device's request names this profile.
  ASSERT_EQ(status_code(ask("POST", "/api/profiles", profile(first))), 204);
  auto created = ask("POST", "/api/devices",
                     R"({"ip":"127.0.0.1","profile":"svc","snmp_port":)" + port_of(snmpd) +
                         R"(,"snmp_auth":{"kind":"community","version":"v2c","community":"public"}})");
  ASSERT_EQ(status_code(created), 200) << created;
  const std::string id = device_id_of(body_of(created));

  std::string view;
  // Polls the device view until the service check rows contain one with this index. While the
  // metric does not exist metric_value gives "", so the search simply fails and polling goes on.
  // The 60-second limit is far below the 3600-second interval, so a scheduled run cannot satisfy
  // it.
  auto rows_show = [&](const std::string& name) {
    return agent.wait_until(
        [&] {
          view = body_of(ask("GET", "/api/devices/" + id));
          return metric_value(view, "service_checks").find(R"("index":")" + name + "\"") != std::string::npos;
        },
        std::chrono::seconds(60));
  };
  // The first run has to be finished before the edit; otherwise the new row could come from that
  // first run and would prove nothing about the save.
  ASSERT_TRUE(rows_show("web-port")) << view << "\n" << agent.err();

  // Sends the complete list again, the old check plus the new one.
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          profile(first + R"(,{"name":"page","protocol":"http","port":)" + web + R"(,"path":"ok"})"))),
            204);
  ASSERT_TRUE(rows_show("page")) << view << "\n" << agent.err();
  // The rows now shown cover the whole edited list, so the unchanged check must still be among
  // them.
  EXPECT_THAT(metric_value(view, "service_checks"), HasSubstr(R"("index":"web-port")"));
}

}  // namespace checks_test
}  // namespace corvantis::agent
