// Discovery through the running process and real peers: the configuration endpoints, a manual
// run and the schedule over a /29 of snmpd agents and silent addresses, identification with
// the subnet's credentials in order, registration, profile choice by priority, one chain per
// address and per device (also across a restart), a profile edit moving a device to a new
// poll generation, and an agent that stops answering and returns.
//
// Finished jobs leave no row, so the chains are counted by what each run leaves behind: the
// identity runs by their log lines, the metric polls by their history runs, and the
// reachability and service-check starts by their jobs, held in paused queues.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <functional>
#include <sstream>
#include <fstream>
#include <thread>

#include "agent/running_agent.hpp"
#include "agent/stored_rows.hpp"
#include "db/test_support.hpp"
#include "testkit/services.hpp"

namespace corvantis::agent {
namespace discovery_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentOptions;
using testing::RunningAgent;

// Each row of the query as its columns joined by "|" (NULL as "-").
std::vector<std::string> rows(const std::string& url, const std::string& sql) {
  return agent::testing::stored_rows(url, sql);
}

std::size_t count(const std::string& url, const std::string& sql) { return rows(url, sql).size(); }

// An snmpd of the test's own on one address, to stop and start again.
class OwnAgent {
 public:
  OwnAgent(std::filesystem::path dir, std::string address, int port, std::string community = "own-agent")
      : dir_(std::move(dir)), address_(std::move(address)), port_(port), community_(std::move(community)) {
    std::filesystem::create_directories(dir_ / "persist");
    std::ofstream(dir_ / "snmpd.conf") << "rocommunity " << community_ << " 127.0.0.0/8\nsysName own-agent\n";
  }
  ~OwnAgent() { stop(); }
  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("SNMP_PERSISTENT_DIR", (dir_ / "persist").c_str(), 1);
      const std::string conf = (dir_ / "snmpd.conf").string(), log = (dir_ / "snmpd.log").string();
      const std::string endpoint = "udp:" + address_ + ":" + std::to_string(port_);
      ::execl("/usr/sbin/snmpd", "snmpd", "-f", "-C", "-c", conf.c_str(), "-Lf", log.c_str(), endpoint.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Answering once snmpget gets a reply.
    for (int k = 0; k < 50; ++k) {
      if (testing::run_capture("snmpget -v2c -c " + community_ + " -t 0.2 -r 0 " + address_ + ":" + std::to_string(port_) +
                               " 1.3.6.1.2.1.1.5.0 2>/dev/null")
              .find("own-agent") != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "own snmpd did not answer";
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  int port_;
  std::string community_;
  pid_t pid_ = -1;
};

// Lines of the agent's log carrying `message` and the field `name=value` exactly.
std::size_t log_lines(const std::string& log, std::string_view message, const std::string& field) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(message) == std::string::npos) continue;
    const auto at = line.find(" " + field);
    if (at == std::string::npos) continue;
    const auto end = at + 1 + field.size();
    if (end == line.size() || line[end] == ' ') ++n;
  }
  return n;
}

constexpr std::string_view kIdentityRun = "identity/dedup cycle running";

// The history runs of each polled 127.0.0.x device's uptime, by address: each poll reads a
// new uptime, so each poll is one run.
std::map<std::string, std::size_t> uptime_runs(const std::string& url) {
  std::map<std::string, std::size_t> out;
  for (const auto& row : rows(url, "SELECT d.ip, CAST(COUNT(*) AS TEXT) FROM device_metric_history h "
                                   "JOIN devices d ON d.device_id = h.device_id "
                                   "WHERE h.name = 'uptime' AND h.error IS NULL AND d.ip LIKE '127.0.0.%' "
                                   "GROUP BY d.ip")) {
    const auto bar = row.find('|');
    out[row.substr(0, bar)] = std::stoul(row.substr(bar + 1));
  }
  return out;
}

// Uptime polls of each device in `window`: a device polled every 2 s by one chain gets about
// window/2 of them, by two chains twice as many.
void expect_one_metric_chain_each(const std::string& url, const std::vector<std::string>& ips,
                                  std::chrono::seconds window) {
  const auto before = uptime_runs(url);
  std::this_thread::sleep_for(window);
  const auto after = uptime_runs(url);
  const auto most = static_cast<std::size_t>(window.count() / 2 + 1);
  for (const auto& ip : ips) {
    const auto was = before.contains(ip) ? before.at(ip) : 0;
    const auto grown = after.contains(ip) ? after.at(ip) - was : 0;
    EXPECT_GE(grown, 2u) << ip;
    EXPECT_LE(grown, most) << ip;
  }
}

const std::string kAdminPassword = R"({"username":"admin","password":"a-better-password"})";

TEST(DiscoveryBinary, FindsIdentifiesRegistersAndKeepsPollingASubnetOfRealAgents) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent);
  const std::string port = snmpd.substr(snmpd.rfind(':') + 1);

  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + file + "\"\n"
                             "[poll_intervals]\nidentity_secs = 1\ndiscovery_schedule_check_secs = 1\n"
                             "profiles_reload_secs = 1\n";
  const AgentOptions options{config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
  auto agent = std::make_unique<RunningAgent>(
      std::filesystem::temp_directory_path() / db::testing::unique_name("agent-discovery-"), options);
  ASSERT_TRUE(agent->wait_serving()) << agent->err();
  std::string token = admin_token(*agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent->request(method, path, token, json);
  };

  // The reachability and service-check jobs stay queued, so every start of a chain shows.
  for (const char* kind : {"reachability_poll", "service_check_poll"})
    ASSERT_EQ(status_code(ask("PUT", std::string("/api/queues/") + kind + "/paused", R"({"paused":true})")), 204);

  // Two profiles that both match 127.0.0.3: the higher priority wins. The lower one polls the
  // uptime every two seconds.
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"generic","priority":10},"match":{"expression":"true"},)"
                          R"("metrics":{"poll":{"uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"interval_secs":2}}}}})")),
            204);
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"special","priority":20},"match":{"expression":"facts.ip == \"127.0.0.3\""}})")),
            204);

  // Refused bodies, with the path of the bad value, and a refused security level.
  const auto bad_port = ask("POST", "/api/discovery-configs",
                            R"({"name":"x","schedule":{"interval_secs":1},"subnets":[{"ip":"a","mask":"b"},{"ip":"a","mask":"b"},{"ip":"a","mask":"b","port":70000}]})");
  EXPECT_EQ(status_code(bad_port), 422);
  EXPECT_THAT(body_of(bad_port), HasSubstr("subnets[2].port"));
  const auto no_auth = ask("POST", "/api/discovery-configs",
                           R"({"name":"x","schedule":{"interval_secs":1},"subnets":[{"ip":"10.0.0.0","mask":"255.255.255.0","credentials":[{"kind":"usm_v3","user":" ops ","priv_":{"protocol":"aes128","passphrase":"privpass123"}}]}]})");
  EXPECT_EQ(status_code(no_auth), 400);
  EXPECT_EQ(body_of(no_auth), "SNMPv3 user 'ops': privacy without authentication (privNoAuth) is not a valid security level");

  // The /29 of agents: a community nobody answers first, then an SNMPv3 user, then public.
  const std::string lab =
      R"({"name":" lab ","schedule":{"interval_secs":3600},"subnets":[{"ip":"127.0.0.0","mask":"255.255.255.248","port":)" +
      port +
      R"(,"snmp_timeout_ms":300,"snmp_retries":0,"credentials":[{"kind":"community","version":"v2c","community":"nobody"},)"
      R"({"kind":"usm_v3","user":"auth-sha","auth":{"protocol":"sha1","passphrase":"authpass123"}},)"
      R"({"kind":"community","version":"v2c","community":"public"}],)"
      R"("oids":{"sysName":"1.3.6.1.2.1.1.5.0","ifTable":{"oid":"1.3.6.1.2.1.2.2.1","columns":{"descr":"2"}}},"labels":{"site":"lab"}}]})";
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs", lab)), 204);
  // Silent addresses: judged by ping (none answers), or created without one.
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs",
                          R"({"name":"dark","enabled":false,"schedule":{"interval_secs":3600},"subnets":[{"ip":"10.77.0.0","mask":"255.255.255.252"}]})")),
            204);
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs",
                          R"({"name":"dead","enabled":false,"schedule":{"interval_secs":3600},"subnets":[{"ip":"10.77.0.4","mask":"255.255.255.252","create_dead_devices":true,"snmp_timeout_ms":200,"snmp_retries":0}]})")),
            204);

  // Reads: the passphrase never leaves; names are exact.
  const auto one = ask("GET", "/api/discovery-configs/lab");
  EXPECT_EQ(status_code(one), 200);
  EXPECT_THAT(body_of(one), HasSubstr(R"("user":"auth-sha","auth":{"protocol":"sha1","passphrase":""})"));
  EXPECT_THAT(body_of(one), Not(HasSubstr("authpass123")));
  EXPECT_EQ(body_of(ask("GET", "/api/discovery-configs/Lab")), "no such discovery config");
  const auto listed = body_of(ask("GET", "/api/discovery-configs?sort_by=enabled&sort_dir=desc&page_size=1"));
  EXPECT_THAT(listed, ::testing::StartsWith(R"({"items":[{"name":"lab","enabled":true,)"));
  EXPECT_THAT(listed, HasSubstr(R"("total":3})"));

  // Runs: every candidate counted, disabled configurations included.
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/dark/run")), R"({"enqueued":2})");
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/dead/run")), R"({"enqueued":2})");
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/%20lab/run")), "no discovery config named ' lab'");

  // The schedule fires the enabled configuration by itself; the manual run counts too.
  const std::string devices_sql = "SELECT ip, profile FROM devices ORDER BY ip";
  const std::vector<std::string> expected = {"10.77.0.5|generic", "10.77.0.6|generic", "127.0.0.1|generic",
                                             "127.0.0.2|generic", "127.0.0.3|special", "127.0.0.4|generic",
                                             "127.0.0.5|generic", "127.0.0.6|generic"};
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/lab/run")), R"({"enqueued":6})");
  EXPECT_TRUE(agent->wait_until([&] { return rows(url, devices_sql) == expected; }, std::chrono::seconds(90)))
      << ::testing::PrintToString(rows(url, devices_sql)) << agent->err();

  // Credentials in order: the first that answered is stored with the subnet's port; the
  // silent ones have none. The enrichment is the devices' first metrics.
  EXPECT_THAT(rows(url, "SELECT ip, CAST(snmp_port AS TEXT) FROM devices WHERE snmp_auth IS NOT NULL AND snmp_auth LIKE '%auth-sha%' ORDER BY ip"),
              ElementsAre("127.0.0.1|" + port, "127.0.0.2|" + port, "127.0.0.3|" + port, "127.0.0.4|" + port,
                          "127.0.0.5|" + port, "127.0.0.6|" + port));
  EXPECT_EQ(count(url, "SELECT ip FROM devices WHERE ip LIKE '10.77.%' AND snmp_auth IS NULL"), 2u);
  EXPECT_EQ(count(url, "SELECT m.name FROM device_metrics m JOIN devices d ON d.device_id = m.device_id "
                       "WHERE d.ip = '127.0.0.4' AND m.name IN ('sysName', 'ifTable', 'site') AND m.value IS NOT NULL"),
            3u);
  EXPECT_EQ(count(url, "SELECT ip FROM devices WHERE ip IN ('10.77.0.1', '10.77.0.2')"), 0u);

  // Each device: its reachability chain and its service-check chain started once, however
  // often identity and profile choice ran since.
  const auto per_device = [&](const std::string& kind) {
    return rows(url, "SELECT CAST(COUNT(*) AS TEXT) FROM jobs WHERE queue_type = '" + kind + "' GROUP BY payload ORDER BY 1");
  };
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_GE(log_lines(agent->out(), kIdentityRun, "ip=127.0.0.2"), 3u);
  EXPECT_EQ(per_device("reachability_poll"), std::vector<std::string>(8, "1"));
  EXPECT_EQ(per_device("service_check_poll"), std::vector<std::string>(8, "1"));

  // The identity chain of every address keeps going, one live job at a time; each device
  // with the uptime metric is polled by one chain.
  const auto identity_runs = [&](const std::string& ip) { return log_lines(agent->out(), kIdentityRun, "ip=" + ip); };
  const auto before = identity_runs("127.0.0.2");
  const std::vector<std::string> polled = {"127.0.0.1", "127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  expect_one_metric_chain_each(url, polled, std::chrono::seconds(8));
  const auto grown = identity_runs("127.0.0.2") - before;
  EXPECT_GE(grown, 3u);
  EXPECT_LE(grown, 9u);  // one chain: at most one run per second

  // A profile edit: the set reloads, 127.0.0.3 gets a new generation and new chains.
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"special","priority":20},"match":{"expression":"facts.ip == \"127.0.0.3\" && true"}})")),
            204);
  const std::string generation_two =
      "SELECT CAST(id AS TEXT) FROM jobs WHERE queue_type = 'service_check_poll' AND payload LIKE '%\"generation\":2%'";
  EXPECT_TRUE(agent->wait_until([&] { return count(url, generation_two) == 1; }, std::chrono::seconds(30)));
  EXPECT_THAT(rows(url, "SELECT CAST(poll_generation AS TEXT) FROM devices WHERE ip = '127.0.0.3'"), ElementsAre("2"));
  // The one-shot re-checks of the reload did not end or double any identity chain.
  const auto after_reload = identity_runs("127.0.0.2");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_GE(identity_runs("127.0.0.2") - after_reload, 2u);
  EXPECT_LE(identity_runs("127.0.0.2") - after_reload, 6u);

  // An agent that stops answering keeps its device, its credentials and its identity chain;
  // its metrics show the error, and their values come back with it.
  const int own_port = testing::free_port(SOCK_DGRAM);
  OwnAgent own(dir.path / "own-snmpd", "127.0.0.9", own_port);
  own.start();
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs",
                          R"({"name":"own","enabled":false,"schedule":{"interval_secs":3600},"subnets":[{"ip":"127.0.0.9","mask":"255.255.255.255","port":)" +
                              std::to_string(own_port) +
                              R"(,"snmp_timeout_ms":300,"snmp_retries":0,"credentials":[{"kind":"community","version":"v2c","community":"own-agent"}]}]})")),
            204);
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/own/run")), R"({"enqueued":1})");
  // The community found is stored sealed.
  const std::string own_device = "SELECT ip, CAST(snmp_port AS TEXT), profile FROM devices WHERE ip = '127.0.0.9' AND "
                                 "snmp_auth LIKE '%\"sealed\":true%' AND snmp_auth NOT LIKE '%own-agent%'";
  const std::string own_uptime = "SELECT m.error FROM device_metrics m JOIN devices d ON d.device_id = m.device_id "
                                 "WHERE d.ip = '127.0.0.9' AND m.name = 'uptime' AND ";
  ASSERT_TRUE(agent->wait_until([&] { return count(url, own_uptime + "m.error IS NULL") == 1; }, std::chrono::seconds(30)))
      << ::testing::PrintToString(rows(url, own_device));
  own.stop();
  ASSERT_TRUE(agent->wait_until([&] { return count(url, own_uptime + "m.error IS NOT NULL") == 1; }, std::chrono::seconds(30)));
  const auto own_before = identity_runs("127.0.0.9");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_GE(identity_runs("127.0.0.9") - own_before, 2u);
  EXPECT_THAT(rows(url, own_device), ElementsAre("127.0.0.9|" + std::to_string(own_port) + "|generic"));
  own.start();
  EXPECT_TRUE(agent->wait_until([&] { return count(url, own_uptime + "m.error IS NULL") == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/own/run")), R"({"enqueued":1})");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count(url, "SELECT ip FROM devices WHERE ip = '127.0.0.9'"), 1u);

  // Deleting a configuration keeps what it found; the writes are journalled with details.
  EXPECT_EQ(status_code(ask("DELETE", "/api/discovery-configs/dark")), 204);
  EXPECT_EQ(status_code(ask("DELETE", "/api/discovery-configs/never-there")), 204);
  EXPECT_THAT(body_of(ask("GET", "/api/discovery-configs")), HasSubstr(R"("total":3})"));
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs", lab)), 204);  // a replace journals its changes
  EXPECT_THAT(body_of(ask("GET", "/api/discovery-configs/lab")), HasSubstr(R"("passphrase":"")"));
  const auto journal = body_of(ask("GET", "/api/journal?page_size=100"));
  EXPECT_THAT(journal, HasSubstr(R"("object":"lab")"));
  EXPECT_THAT(journal, HasSubstr("enqueued"));
  EXPECT_THAT(journal, Not(HasSubstr("authpass123")));

  // A restart on the same database: the jobs left queued and the chains started anew make
  // one chain per address and per device again, never two.
  agent.reset();
  const std::string last_job = rows(url, "SELECT CAST(seq AS TEXT) FROM sqlite_sequence WHERE name = 'jobs'").at(0);
  agent = std::make_unique<RunningAgent>(
      std::filesystem::temp_directory_path() / db::testing::unique_name("agent-discovery-"), options);
  ASSERT_TRUE(agent->wait_serving()) << agent->err();
  token = token_of(agent->request("POST", "/api/auth/login", "", kAdminPassword));
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(agent->wait_until([&] { return identity_runs("127.0.0.2") >= 2; }, std::chrono::seconds(30)))
      << agent->out();
  const auto runs_before = uptime_runs(url);
  ASSERT_TRUE(agent->wait_until([&] { return uptime_runs(url) != runs_before; }, std::chrono::seconds(30)));
  const auto identity_before = identity_runs("127.0.0.2");
  expect_one_metric_chain_each(url, polled, std::chrono::seconds(8));
  EXPECT_LE(identity_runs("127.0.0.2") - identity_before, 9u);
  // The service-check job a device kept from the first life waits beside the one this life
  // started, which is the chain (the kept one ends when it runs): never two starts. Every
  // agent of the enabled configuration, whose schedule fires at start, is started again.
  const auto restarted = rows(url, "SELECT CAST(COUNT(*) AS TEXT) FROM jobs WHERE queue_type = 'service_check_poll' "
                                   "AND id > " + last_job + " GROUP BY payload ORDER BY 1");
  EXPECT_THAT(restarted, ::testing::Each(std::string("1")));
  EXPECT_GE(restarted.size(), 6u)
      << ::testing::PrintToString(rows(url, "SELECT payload FROM jobs WHERE queue_type = 'service_check_poll' AND id > " + last_job));
}

// Devices that no enabled configuration reaches: one added by hand, with a profile no match
// expression picks, and one found by a manual run of a disabled configuration. Both are
// polled (one chain each) and their addresses identified, and again after a restart, which
// no discovery run follows.
TEST(DiscoveryBinary, DevicesAddedByHandOrOfADisabledConfigurationArePolledAlsoAfterARestart) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  const std::string port = snmpd.substr(snmpd.rfind(':') + 1);

  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + file + "\"\n"
                             "[poll_intervals]\nidentity_secs = 1\ndiscovery_schedule_check_secs = 1\n"
                             "profiles_reload_secs = 1\nreachability_secs = 1\n";
  const AgentOptions options{config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
  auto start = [&] {
    auto agent = std::make_unique<RunningAgent>(
        std::filesystem::temp_directory_path() / db::testing::unique_name("agent-known-"), options);
    EXPECT_TRUE(agent->wait_serving()) << agent->err();
    return agent;
  };
  auto agent = start();
  std::string token = admin_token(*agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent->request(method, path, token, json);
  };

  const std::string uptime = R"("metrics":{"poll":{"uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"interval_secs":2}}}})";
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"found","priority":10},"match":{"expression":"facts.ip == \"127.0.0.2\""},)" +
                              uptime + "}")),
            204);
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"by-hand","priority":10},"match":{"expression":"false"},)" + uptime + "}")),
            204);
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs",
                          R"({"name":"off","enabled":false,"schedule":{"interval_secs":3600},"subnets":[{"ip":"127.0.0.2","mask":"255.255.255.255","port":)" +
                              port + R"(,"snmp_timeout_ms":300,"snmp_retries":0,"credentials":[{"kind":"community","version":"v2c","community":"public"}]}]})")),
            204);
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/off/run")), R"({"enqueued":1})");
  const auto created = ask("POST", "/api/devices",
                           R"({"ip":"127.0.0.3","profile":"by-hand","snmp_auth":{"kind":"community","version":"v2c","community":"public"},"snmp_port":)" +
                               port + "}");
  ASSERT_EQ(status_code(created), 200) << created;
  EXPECT_THAT(body_of(created), HasSubstr(R"("created":true)"));

  const std::vector<std::string> polled = {"127.0.0.2", "127.0.0.3"};
  const auto both_polled = [&] {
    const auto runs = uptime_runs(url);
    return runs.contains("127.0.0.2") && runs.contains("127.0.0.3");
  };
  ASSERT_TRUE(agent->wait_until(both_polled, std::chrono::seconds(60))) << ::testing::PrintToString(uptime_runs(url));
  expect_one_metric_chain_each(url, polled, std::chrono::seconds(8));
  const auto identified = [&](const std::string& ip) { return log_lines(agent->out(), kIdentityRun, "ip=" + ip); };
  EXPECT_GE(identified("127.0.0.3"), 2u);
  // No profile matches the device added by hand: it keeps and polls the one it was given.
  EXPECT_THAT(rows(url, "SELECT ip, profile FROM devices ORDER BY ip"),
              ElementsAre("127.0.0.2|found", "127.0.0.3|by-hand"));

  // A restart: no discovery runs, the chains of both come back, one of each kind.
  agent.reset();
  const std::string checked_sql = "SELECT ip, ping_checked_at FROM devices ORDER BY ip";
  const auto checked_before = rows(url, checked_sql);
  const auto runs_before = uptime_runs(url);
  agent = start();
  token = token_of(agent->request("POST", "/api/auth/login", "", kAdminPassword));
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(agent->wait_until(
      [&] {
        const auto runs = uptime_runs(url);
        return runs.at("127.0.0.2") > runs_before.at("127.0.0.2") && runs.at("127.0.0.3") > runs_before.at("127.0.0.3");
      },
      std::chrono::seconds(60)))
      << agent->out();
  expect_one_metric_chain_each(url, polled, std::chrono::seconds(8));
  EXPECT_GE(identified("127.0.0.2"), 2u);
  EXPECT_GE(identified("127.0.0.3"), 2u);
  // Reachability runs again for both.
  const auto checked_after = rows(url, checked_sql);
  ASSERT_EQ(checked_after.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_NE(checked_after[k], checked_before[k]) << checked_after[k];
}

void exec(const std::string& url, const std::string& sql) {
  boost::asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, db::testing::quiet(1));
    co_await db.execute(sql);
  });
}

// Whether the bytes of the file (absent: none) hold `text`.
bool file_holds(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

// Communities at rest and credentials the key cannot open, over four lives of the process on
// one SQLite file: sealed under key A, nothing of any secret in the database file or its WAL;
// a community stored in clear by an earlier version is sealed by the next start and still polls;
// under key B (and without a key) the configuration answers its credentials as unreadable and a
// save that would keep them is refused, leaving the row as it was, so key A opens them again.
TEST(DiscoveryBinary, CommunitiesAreSealedAtRestAndCredentialsTheKeyCannotOpenAreKept) {
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + file + "\"\n"
                             "[poll_intervals]\nidentity_secs = 1\nprofiles_reload_secs = 1\n";
  const std::string key_a = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string key_b = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
  const auto start = [&](const std::string& key) {
    auto agent = std::make_unique<RunningAgent>(
        std::filesystem::temp_directory_path() / db::testing::unique_name("agent-sealed-"),
        AgentOptions{config, {{"CORVANTIS_SECRET_KEY", key}}});
    EXPECT_TRUE(agent->wait_serving()) << agent->err();
    return agent;
  };
  const int own_port = testing::free_port(SOCK_DGRAM);
  const std::string community = "Sealed-C0mm-7q";
  OwnAgent own(dir.path / "own-snmpd", "127.0.0.9", own_port, community);
  own.start();

  auto agent = start(key_a);
  std::string token = admin_token(*agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent->request(method, path, token, json);
  };
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"generic","priority":10},"match":{"expression":"true"},)"
                          R"("metrics":{"poll":{"uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"interval_secs":2}}}}})")),
            204);
  const auto body = [&](int interval) {
    return R"({"name":"own","enabled":false,"schedule":{"interval_secs":)" + std::to_string(interval) +
           R"(},"subnets":[{"ip":"127.0.0.9","mask":"255.255.255.255","port":)" + std::to_string(own_port) +
           R"(,"snmp_timeout_ms":300,"snmp_retries":0,"credentials":[{"kind":"community","version":"v2c","community":")" +
           community + R"("},{"kind":"usm_v3","user":"ops-user","auth":{"protocol":"sha1","passphrase":"authpass-7q1"}}]}]})";
  };
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs", body(3600))), 204);
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/own/run")), R"({"enqueued":1})");
  const auto created = ask("POST", "/api/devices",
                           R"({"ip":"127.0.0.10","snmp_auth":{"kind":"community","version":"v1","community":"Dev-C0mm-8r"}})");
  ASSERT_EQ(status_code(created), 200) << created;
  const std::string polled_ok = "SELECT m.name FROM device_metrics m JOIN devices d ON d.device_id = m.device_id "
                                "WHERE d.ip = '127.0.0.9' AND m.name = 'uptime' AND m.error IS NULL";
  ASSERT_TRUE(agent->wait_until([&] { return count(url, polled_ok) == 1; }, std::chrono::seconds(30))) << agent->out();

  // Nothing of a secret in the rows, in the database file or its WAL; the answers mask them.
  const std::vector<std::string> secrets = {community, "Dev-C0mm-8r", "authpass-7q1"};
  const auto stored_credentials = [&] {
    return rows(url, "SELECT credentials FROM discovery_subnets").at(0);
  };
  const std::string sealed_under_a = stored_credentials();
  EXPECT_EQ(count(url, "SELECT ip FROM devices WHERE snmp_auth LIKE '%\"sealed\":true%'"), 2u);
  for (const auto& secret : secrets) {
    EXPECT_EQ(count(url, "SELECT ip FROM devices WHERE snmp_auth LIKE '%" + secret + "%'"), 0u) << secret;
    EXPECT_EQ(sealed_under_a.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(file_holds(file, secret)) << secret;
    EXPECT_FALSE(file_holds(file + "-wal", secret)) << secret;
  }
  const auto answered = body_of(ask("GET", "/api/discovery-configs/own"));
  EXPECT_THAT(answered, HasSubstr(R"("credentials":[{"kind":"community","version":"v2c","community":""},)"
                                  R"({"kind":"usm_v3","user":"ops-user","auth":{"protocol":"sha1","passphrase":""},"priv_":null}])"));

  // A community stored in clear by an earlier version: the start with the key seals it in
  // place, the device still polls with it, the configuration answers it like any other, and
  // its next save seals it anew.
  agent.reset();
  const std::string clear_community =
      R"({"community":")" + community + R"(","kind":"community","version":"v2c"})";
  exec(url, "UPDATE devices SET snmp_auth = '" + clear_community + "' WHERE ip = '127.0.0.9'");
  std::string legacy_credentials = sealed_under_a;
  legacy_credentials.replace(0, legacy_credentials.find("},{") + 1, "[" + clear_community);
  exec(url, "UPDATE discovery_subnets SET credentials = '" + legacy_credentials + "'");
  agent = start(key_a);
  token = admin_token(*agent);
  const auto runs_before = uptime_runs(url);
  ASSERT_TRUE(agent->wait_until([&] { return uptime_runs(url)["127.0.0.9"] > runs_before.at("127.0.0.9") + 1; },
                                std::chrono::seconds(30)))
      << agent->out();
  EXPECT_EQ(body_of(ask("GET", "/api/discovery-configs/own")), answered);
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs", answered)), 204);
  const std::string resealed = stored_credentials();
  EXPECT_EQ(resealed.find(community), std::string::npos) << resealed;
  EXPECT_THAT(resealed, HasSubstr(R"("sealed":true)"));

  // Under key B: answered as unreadable in their places; saves that would keep them are
  // refused and the row stays as it was; a new secret would replace them.
  agent.reset();
  agent = start(key_b);
  token = admin_token(*agent);
  const auto unreadable = body_of(ask("GET", "/api/discovery-configs/own"));
  EXPECT_THAT(unreadable,
              HasSubstr(R"("credentials":[{"kind":"community","version":"v2c","community":"","unreadable":true},)"
                        R"({"kind":"usm_v3","user":"ops-user","auth":{"protocol":"sha1","passphrase":""},"priv_":null,"unreadable":true}])"));
  EXPECT_THAT(body_of(ask("GET", "/api/discovery-configs")), HasSubstr(R"("priv_":null,"unreadable":true}])"));
  std::string rescheduled = unreadable;
  rescheduled.replace(rescheduled.find("3600"), 4, "7200");
  const std::string refusal =
      "the stored secret of credential 1 of subnet 127.0.0.9/255.255.255.255 cannot be opened (decryption failed "
      "\xE2\x80\x94 wrong key, or corrupted/tampered ciphertext); send the secret again to replace it";
  struct Save {
    std::string what, body, answer;
  };
  std::string community_anew = rescheduled;
  const std::string masked_community = R"("community":"")";
  community_anew.replace(community_anew.find(masked_community), masked_community.size(), R"("community":"new-one")");
  const std::vector<Save> refused = {
      {"sent back as answered", rescheduled, refusal},
      {"the community sent anew, the pass phrase kept",
       community_anew, "the stored secret of credential 2 of subnet 127.0.0.9/255.255.255.255 cannot be opened"},
  };
  for (const auto& save : refused) {
    const auto answer = ask("POST", "/api/discovery-configs", save.body);
    EXPECT_EQ(status_code(answer), 409) << save.what;
    EXPECT_THAT(body_of(answer), HasSubstr(save.answer)) << save.what;
    EXPECT_EQ(stored_credentials(), resealed) << save.what;
  }
  EXPECT_THAT(body_of(ask("GET", "/api/discovery-configs/own")), HasSubstr(R"("interval_secs":3600)"));

  // Without a key: unreadable too, and no community can be stored, as no pass phrase can.
  agent.reset();
  agent = start("");
  token = admin_token(*agent);
  EXPECT_EQ(body_of(ask("GET", "/api/discovery-configs/own")), unreadable);
  const std::string key_required = "these credentials require CORVANTIS_SECRET_KEY to be configured";
  const auto no_key_config = ask("POST", "/api/discovery-configs",
                                 R"({"name":"other","schedule":{"interval_secs":60},"subnets":[{"ip":"10.0.0.0","mask":"255.255.255.0","credentials":[{"kind":"community","version":"v2c","community":"x"}]}]})");
  EXPECT_EQ(status_code(no_key_config), 400);
  EXPECT_EQ(body_of(no_key_config), key_required);
  const auto no_key_device = ask("POST", "/api/devices",
                                 R"({"ip":"127.0.0.11","snmp_auth":{"kind":"community","version":"v2c","community":"x"}})");
  EXPECT_EQ(status_code(no_key_device), 400);
  EXPECT_EQ(body_of(no_key_device), key_required);
  EXPECT_THAT(agent->out(), Not(HasSubstr("internal request failure")));
  EXPECT_EQ(count(url, "SELECT ip FROM devices WHERE ip = '127.0.0.11'"), 0u);
  EXPECT_EQ(stored_credentials(), resealed);

  // Key A again: nothing was lost.
  agent.reset();
  agent = start(key_a);
  token = admin_token(*agent);
  EXPECT_EQ(body_of(ask("GET", "/api/discovery-configs/own")), answered);
  std::string kept = answered;
  kept.replace(kept.find("3600"), 4, "7200");
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs", kept)), 204);
  EXPECT_EQ(body_of(ask("GET", "/api/discovery-configs/own")), kept);
  EXPECT_EQ(count(url, "SELECT name FROM discovery_configs WHERE schedule LIKE '%7200%'"), 1u);
}

// An address whose first SNMP exchange times out is registered without credentials: until an
// identity run finds one of its subnet's credentials answering, the device is polled with the
// default community on port 161; from then on with that credential and the subnet's port,
// which the device keeps.
TEST(DiscoveryBinary, ADeviceFirstSilentIsPolledOnItsSubnetsPortOnceACredentialAnswers) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);  // snmpd is installed
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + file + "\"\n"
                             "[poll_intervals]\nidentity_secs = 1\ndiscovery_schedule_check_secs = 1\n"
                             "profiles_reload_secs = 1\n";
  const AgentOptions options{config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-late-"), options);
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };

  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"generic"},"match":{"expression":"true"},)"
                          R"("metrics":{"poll":{"uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"interval_secs":2}}}}})")),
            204);
  // The subnet's agent, not answering yet.
  const int own_port = testing::free_port(SOCK_DGRAM);
  OwnAgent own(dir.path / "own-snmpd", "127.0.0.10", own_port);
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs",
                          R"({"name":"late","enabled":false,"schedule":{"interval_secs":3600},"subnets":[{"ip":"127.0.0.10","mask":"255.255.255.255","port":)" +
                              std::to_string(own_port) +
                              R"(,"snmp_timeout_ms":300,"snmp_retries":0,"create_dead_devices":true,)"
                              R"("credentials":[{"kind":"community","version":"v2c","community":"own-agent"}]}]})")),
            204);
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/late/run")), R"({"enqueued":1})");

  const std::string device = "SELECT CAST(snmp_port AS TEXT), CASE WHEN snmp_auth IS NULL THEN 'none' ELSE 'stored' END "
                             "FROM devices WHERE ip = '127.0.0.10'";
  const std::string uptime = "SELECT COALESCE(m.error, 'ok') FROM device_metrics m JOIN devices d ON d.device_id = m.device_id "
                             "WHERE d.ip = '127.0.0.10' AND m.name = 'uptime'";
  const std::string on_161 = "timeout: no response from 127.0.0.10:161 after 1 attempt";
  ASSERT_TRUE(agent.wait_until([&] { return rows(url, uptime) == std::vector<std::string>{on_161}; },
                               std::chrono::seconds(60)))
      << ::testing::PrintToString(rows(url, uptime)) << agent.out();
  EXPECT_THAT(rows(url, device), ElementsAre("161|none"));

  own.start();
  ASSERT_TRUE(agent.wait_until([&] { return rows(url, uptime) == std::vector<std::string>{"ok"}; },
                               std::chrono::seconds(60)))
      << ::testing::PrintToString(rows(url, uptime)) << agent.out();
  EXPECT_THAT(rows(url, device), ElementsAre(std::to_string(own_port) + "|stored"));
  // And it stays there: a later poll reads the agent again.
  const auto polled_before = count(url, "SELECT h.name FROM device_metric_history h JOIN devices d ON "
                                        "d.device_id = h.device_id WHERE d.ip = '127.0.0.10' AND h.error IS NULL");
  ASSERT_TRUE(agent.wait_until(
      [&] {
        return count(url, "SELECT h.name FROM device_metric_history h JOIN devices d ON "
                          "d.device_id = h.device_id WHERE d.ip = '127.0.0.10' AND h.error IS NULL") > polled_before;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(rows(url, uptime), std::vector<std::string>{"ok"});
}

// A configuration far larger than the queue should hold (a hundred /16s, 6.5 million
// addresses) while no worker takes discovery jobs: its run is answered at once with the
// addresses it will offer, the queue never holds more than the bound of its jobs, room made in
// the queue is filled again, and deleting or disabling the configuration stops the run.
TEST(DiscoveryBinary, AWideRunIsAnsweredAtOnceKeepsTheQueueBoundedAndStopsWithItsConfiguration) {
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  // The schedule stays out of the way: only the operator's run scans.
  const AgentOptions options{sqlite_storage(file) + "[poll_intervals]\ndiscovery_schedule_check_secs = 3600\n", {}};
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-wide-"), options);
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };
  ASSERT_EQ(status_code(ask("PUT", "/api/queues/discovery/paused", R"({"paused":true})")), 204);
  const auto pending = [&] {
    return std::stoul(rows(url, "SELECT CAST(COUNT(*) AS TEXT) FROM jobs WHERE queue_type = 'discovery' AND state = 'pending'").at(0));
  };
  constexpr std::size_t kBound = 1024;

  const auto wide = [](const std::string& name, bool enabled) {
    std::string subnets;
    for (int k = 1; k <= 100; ++k)
      subnets += std::string(k > 1 ? "," : "") + R"({"ip":"127.)" + std::to_string(k) + R"(.0.0","mask":"255.255.0.0"})";
    return R"({"name":")" + name + R"(","enabled":)" + (enabled ? "true" : "false") +
           R"(,"schedule":{"interval_secs":86400},"subnets":[)" + subnets + "]}";
  };
  struct Case {
    std::string name;
    std::function<std::string()> end;  // the operator's write that ends the run
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { return ask("DELETE", "/api/discovery-configs/deleted"); }},
      {"disabled", [&] { return ask("POST", "/api/discovery-configs", wide("disabled", false)); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs", wide(c.name, true))), 204) << c.name;
    // Every address of the hundred /16s but network and broadcast, answered before the scan
    // has got far.
    EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/" + c.name + "/run")), R"({"enqueued":6553400})") << c.name;
    ASSERT_TRUE(agent.wait_until([&] { return pending() >= kBound - 64; }, std::chrono::seconds(30))) << c.name;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(pending(), kBound) << c.name;

    // Room made in the queue is taken up again: the run goes on at the queue's pace.
    ASSERT_EQ(status_code(ask("DELETE", "/api/queues/discovery/jobs")), 200) << c.name;
    ASSERT_TRUE(agent.wait_until([&] { return pending() >= kBound - 64; }, std::chrono::seconds(30))) << c.name;
    EXPECT_LE(pending(), kBound) << c.name;

    ASSERT_EQ(status_code(c.end()), 204) << c.name;
    ASSERT_TRUE(agent.wait_until(
        [&] { return log_lines(agent.out(), "discovery scan stopped", "config=" + c.name) == 1; },
        std::chrono::seconds(30)))
        << c.name;
    ASSERT_EQ(status_code(ask("DELETE", "/api/queues/discovery/jobs")), 200) << c.name;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(pending(), 0u) << c.name;
  }
  // A queue of a thousand jobs: the file stays small.
  EXPECT_LT(std::filesystem::file_size(file), 32u << 20);
}

}  // namespace discovery_test
}  // namespace corvantis::agent
