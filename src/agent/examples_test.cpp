// What the repository hands a new operator, through the running process: the example
// configuration `make run` starts with keeps the administrator and the devices across a
// restart, and the example profiles, loaded through the API as the README shows, recognise and
// poll the test harness's agents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "json/value.hpp"
#include "testkit/services.hpp"

namespace corvantis::agent {
namespace examples_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentOptions;
using testing::RunningAgent;

const std::filesystem::path kRepository = CORVANTIS_REPOSITORY_DIR;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The example as `make run` uses it, in a folder of its own with the data folder `make run`
// creates; only the port is another, the README's being taken by whoever runs the tests.
// `edit` changes the text further.
AgentOptions example_configuration(const std::filesystem::path& dir,
                                   const std::function<std::string(std::string)>& edit = nullptr) {
  std::filesystem::create_directories(dir / "data");
  AgentOptions options;
  options.port = testing::free_port();
  options.config = replaced(testing::slurp(kRepository / "config.example.toml"), "\"127.0.0.1:8088\"",
                            "\"127.0.0.1:" + std::to_string(options.port) + "\"");
  if (edit) options.config = edit(options.config);
  options.config_as_is = true;
  return options;
}

// A first start creates the administrator and a device, kept in data/corvantis.db or not; a
// second one, in the same folder and without the bootstrap password (a start that found no
// administrator would stop), finds both.
void expect_kept_across_a_restart(const std::filesystem::path& dir, AgentOptions options, bool in_the_file) {
  auto first = std::make_unique<RunningAgent>(dir, options);
  ASSERT_TRUE(first->wait_serving()) << first->err();
  const std::string token = admin_token(*first);
  ASSERT_EQ(token.size(), 64u) << first->err();
  const auto created = first->request("POST", "/api/devices", token, R"({"ip":"10.0.0.5","metrics":{"sysName":"core-1"}})");
  ASSERT_EQ(status_code(created), 200) << created;
  first->stop();
  EXPECT_EQ(std::filesystem::is_regular_file(dir / "data" / "corvantis.db"), in_the_file);

  options.env = {{"CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD", ""}};
  RunningAgent second(dir, options);
  ASSERT_TRUE(second.wait_serving()) << second.err();
  const std::string again = login(second, "admin", "a-better-password");
  ASSERT_EQ(again.size(), 64u) << second.err();
  const auto listed = body_of(second.request("GET", "/api/devices", again, ""));
  EXPECT_THAT(listed, HasSubstr(R"("facts":{"ip":"10.0.0.5"})"));
  EXPECT_THAT(listed, HasSubstr(R"("name":"sysName","value":"core-1")"));
  EXPECT_THAT(listed, HasSubstr(R"("total":1})"));
}

TEST(ExampleConfiguration, KeepsTheAdministratorAndTheDevicesAcrossARestart) {
  const auto dir = std::filesystem::temp_directory_path() / db::testing::unique_name("agent-example-config-");
  expect_kept_across_a_restart(dir, example_configuration(dir), true);
}

// The PostgreSQL entry the example carries as a comment, put in place of the SQLite one with the
// harness's server and a fresh database: the same keys serve.
TEST(ExampleConfiguration, ItsPostgresEntryServesInsteadOfTheFile) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, db::Backend::Postgres, url);
  // postgres://user@host:port/database
  const std::smatch parts = [&] {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(postgres://([^:@]+)(:[^@]*)?@([^:]+):(\d+)/(.+))"))) << url;
    return m;
  }();
  const auto dir = std::filesystem::temp_directory_path() / db::testing::unique_name("agent-example-postgres-");
  const auto options = example_configuration(dir, [&](std::string text) {
    const auto sqlite_at = text.find("[[storage.databases]]");
    const auto sqlite_end = text.find("file_path = \"data/corvantis.db\"\n");
    EXPECT_NE(sqlite_end, std::string::npos);
    text.erase(sqlite_at, sqlite_end + std::string("file_path = \"data/corvantis.db\"\n").size() - sqlite_at);
    // The commented entry, uncommented.
    text = std::regex_replace(text, std::regex(R"(\n# (\[\[storage\.databases\]\]|name =|kind =|host =|port =|database =|username =|password =))"),
                              "\n$1");
    text = replaced(text, R"(host = "127.0.0.1")", "host = \"" + parts[3].str() + "\"");
    text = replaced(text, "port = 5432", "port = " + parts[4].str());
    text = replaced(text, R"(database = "corvantis")", "database = \"" + parts[5].str() + "\"");
    return replaced(text, R"(username = "corvantis")", "username = \"" + parts[1].str() + "\"");
  });
  ASSERT_THAT(options.config, HasSubstr("kind = \"postgres\"\n"));
  ASSERT_THAT(options.config, Not(HasSubstr("sqlite")));
  expect_kept_across_a_restart(dir, options, false);
}

// POST /api/profiles with a file as its body, as the README's curl command sends it; the whole
// answer.
std::string load_profile(const RunningAgent& agent, const std::string& token, const std::filesystem::path& file) {
  return testing::run_capture("curl -s -i -X POST -H 'Authorization: Bearer " + token +
                              "' -H 'Content-Type: application/json' --data-binary @'" + file.string() +
                              "' 'http://" + agent.addr() + "/api/profiles' 2>/dev/null");
}

// The device of `ip` in a device list, or null.
const json::Value* device_at(const json::Value& page, std::string_view ip) {
  const auto* items = page.find("items");
  if (items == nullptr || !items->is_array()) return nullptr;
  for (const auto& d : *items->as_array()) {
    const auto* facts = d.find("facts");
    const auto* at = facts != nullptr ? facts->find("ip") : nullptr;
    if (at != nullptr && at->as_string() != nullptr && *at->as_string() == ip) return &d;
  }
  return nullptr;
}

// The value of a device's metric when it was read without error, else null.
const json::Value* polled(const json::Value& device, std::string_view name) {
  const auto* metrics = device.find("metrics");
  if (metrics == nullptr || !metrics->is_array()) return nullptr;
  for (const auto& m : *metrics->as_array()) {
    const auto* n = m.find("name");
    if (n == nullptr || n->as_string() == nullptr || *n->as_string() != name) continue;
    const auto* error = m.find("error");
    const auto* value = m.find("value");
    if (error != nullptr && !error->is_null()) return nullptr;
    return value != nullptr && !value->is_null() ? value : nullptr;
  }
  return nullptr;
}

// The text of a device's member, or "".
std::string text_of(const json::Value& device, std::string_view key) {
  const auto* v = device.find(key);
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

// The values of one column over a table metric's rows.
std::vector<std::string> column(const json::Value& table, std::string_view name) {
  std::vector<std::string> out;
  if (!table.is_array()) return out;
  for (const auto& row : *table.as_array()) {
    const auto* fields = row.find("fields");
    const auto* v = fields != nullptr ? fields->find(name) : nullptr;
    if (v != nullptr) out.push_back(v->as_string() != nullptr ? *v->as_string() : json::write(*v));
  }
  return out;
}

// The README's road to a polled device: the examples loaded, a discovery configuration whose
// subnets read sysObjectID first, one run. net-snmp's snmpd becomes a Linux host, the recorded
// Cisco 3750 a switch; each is polled and the switch's down interfaces raise the example rule.
TEST(ExampleProfiles, RecogniseAndPollTheHarnessAgents) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPSIM_RECORDED", recorded);
  db::testing::TempDir dir;
  // The subnets' communities are stored sealed.
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-examples-"),
                     {sqlite_storage(dir.path / "main.db"),
                      {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);

  std::vector<std::string> loaded;
  for (const auto& entry : std::filesystem::directory_iterator(kRepository / "examples" / "profiles")) {
    const auto answer = load_profile(agent, token, entry.path());
    EXPECT_EQ(status_code(answer), 204) << entry.path() << "\n" << answer;
    EXPECT_THAT(answer, Not(HasSubstr("Warning:"))) << entry.path();
    loaded.push_back(entry.path().stem().string());
  }
  std::sort(loaded.begin(), loaded.end());
  ASSERT_EQ(loaded, (std::vector<std::string>{"generic-switch", "linux-net-snmp"}));

  const auto subnet = [](const std::string& address, const std::string& community) {
    const auto colon = address.rfind(':');
    return R"({"ip":")" + address.substr(0, colon) + R"(","mask":"255.255.255.255","port":)" +
           address.substr(colon + 1) + R"(,"credentials":[{"kind":"community","version":"v2c","community":")" +
           community + R"("}],"oids":{"sysObjectID":"1.3.6.1.2.1.1.2.0"}})";
  };
  const auto saved = agent.request("POST", "/api/discovery-configs", token,
                                   R"({"name":"lab","schedule":{"interval_secs":3600},"subnets":[)" +
                                       subnet(snmpd, "public") + "," + subnet(recorded, "cisco-3750") + "]}");
  ASSERT_EQ(status_code(saved), 204) << saved;
  EXPECT_EQ(body_of(agent.request("POST", "/api/discovery-configs/lab/run", token, "")), R"({"enqueued":2})");

  const std::string host_ip = snmpd.substr(0, snmpd.rfind(':'));
  const std::string switch_ip = recorded.substr(0, recorded.rfind(':'));
  json::Value page;
  const auto both_polled = [&] {
    auto read = json::parse(body_of(agent.request("GET", "/api/devices", token, "")));
    if (!read) return false;
    page = std::move(*read);
    const auto* host = device_at(page, host_ip);
    const auto* sw = device_at(page, switch_ip);
    return host != nullptr && sw != nullptr && polled(*host, "interfaces") != nullptr &&
           polled(*host, "load_1min") != nullptr && polled(*sw, "interfaces") != nullptr &&
           polled(*sw, "interfaces_x") != nullptr;
  };
  ASSERT_TRUE(agent.wait_until(both_polled, std::chrono::seconds(60))) << json::write(page) << agent.out();

  const auto& host = *device_at(page, host_ip);
  EXPECT_EQ(text_of(host, "profile"), "linux-net-snmp");
  for (const char* name : {"uptime", "load_1min", "load_5min", "load_15min", "mem_total_kb", "mem_avail_kb"})
    EXPECT_TRUE(polled(host, name) != nullptr && polled(host, name)->is_integer()) << name << " " << json::write(host);
  EXPECT_THAT(column(*polled(host, "interfaces"), "descr"), ::testing::Contains("lo"));

  const auto& sw = *device_at(page, switch_ip);
  EXPECT_EQ(text_of(sw, "profile"), "generic-switch");
  EXPECT_EQ(json::write(*polled(sw, "sysName")), R"("Profiler3750")");
  EXPECT_EQ(column(*polled(sw, "interfaces"), "descr").size(), 59u);
  EXPECT_EQ(column(*polled(sw, "interfaces_x"), "name").size(), 59u);
  EXPECT_EQ(column(*polled(sw, "interfaces_x"), "hc_in_octets").size(), 55u);

  // Interfaces enabled but down: one alert of the example rule each.
  const std::string switch_id = text_of(sw, "id");
  std::string alerts;
  ASSERT_TRUE(agent.wait_until([&] {
    alerts = body_of(agent.request("GET", "/api/alerts?state=active&device_id=" + switch_id, token, ""));
    return alerts.find(R"("name":"interface_down")") != std::string::npos;
  })) << alerts;
  EXPECT_THAT(alerts, HasSubstr(R"("name":"interface_down","row_key":"11001","level":"Warning",)"));
  EXPECT_THAT(alerts, HasSubstr("Интерфейс FastEthernet3/0/1 включён, но не работает (ifIndex 11001)"));
}

// A table column written as a full OID is saved as written, and the save warns of it by name:
// in the log and in a Warning header of its 204 answer.
TEST(ExampleProfiles, ASaveWarnsOfAColumnWrittenAsAFullOid) {
  db::testing::TempDir dir;
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-full-oid-"),
                     {sqlite_storage(dir.path / "main.db")});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);

  const auto file = dir.path / "switch.json";
  std::ofstream(file) << replaced(testing::slurp(kRepository / "examples/profiles/generic-switch.json"),
                                  R"("descr": "2")", R"("descr": "1.3.6.1.2.1.2.2.1.2")");
  const auto answer = load_profile(agent, token, file);
  EXPECT_EQ(status_code(answer), 204) << answer;
  EXPECT_EQ(body_of(answer), "");
  EXPECT_THAT(answer, HasSubstr("\r\nWarning: 299 - \"metrics.poll.interfaces.columns.descr: "
                                "\\\"1.3.6.1.2.1.2.2.1.2\\\" is a full OID under the table's OID; a column is the "
                                "sub-identifier after it (here \\\"2\\\"), so as written the column reads nothing\"\r\n"));
  EXPECT_THAT(body_of(agent.request("GET", "/api/profiles/generic-switch", token, "")),
              HasSubstr(R"("descr":"1.3.6.1.2.1.2.2.1.2")"));
  ASSERT_TRUE(agent.wait_until([&] { return agent.out().find("profile table column written as a full OID") != std::string::npos; }))
      << agent.out();
  EXPECT_THAT(agent.out(), HasSubstr("metrics.poll.interfaces.columns.descr"));
}

}  // namespace examples_test
}  // namespace corvantis::agent
