// The metric chain through the running process: a device with a profile is polled against a
// real snmpd of the test's own, once per period and by one chain only; an agent that stops
// answering gives an error per metric and the chain goes on until it answers again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <csignal>

#include "agent/running_agent.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "devices/metric_store.hpp"
#include "json/value.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"
#include "testkit/services.hpp"

namespace corvantis::agent {
namespace polling_test {

using ::testing::HasSubstr;
using testing::AgentOptions;
using testing::RunningAgent;

// net-snmp's snmpd on a loopback port of its own, so the test may stop and restart it.
class OwnSnmpd {
 public:
  OwnSnmpd(std::filesystem::path dir, int port) : dir_(std::move(dir)), port_(port) {
    std::filesystem::create_directories(dir_ / "persist");
    std::ofstream(dir_ / "snmpd.conf") << "rocommunity public 127.0.0.1\nsysName polled-box\n";
  }
  ~OwnSnmpd() { stop(); }
  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("SNMP_PERSISTENT_DIR", (dir_ / "persist").c_str(), 1);
      const std::string conf = (dir_ / "snmpd.conf").string(), log = (dir_ / "snmpd.log").string();
      const std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
      ::execl("/usr/sbin/snmpd", "snmpd", "-f", "-C", "-c", conf.c_str(), "-Lf", log.c_str(), listen.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Answering once snmpget gets the name back.
    const auto probe = "snmpget -v2c -c public -t 0.2 -r 0 -Oqv 127.0.0.1:" + std::to_string(port_) +
                       " 1.3.6.1.2.1.1.5.0 2>/dev/null";
    for (int i = 0; i < 100 && testing::run_capture(probe).find("polled-box") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// The test's view of the agent's database: the job queue and the metric history.
struct AgentDatabase {
  boost::asio::io_context io;
  std::optional<db::Database> db;
  std::shared_ptr<queue::SqlQueueStore> queue;
  std::shared_ptr<devices::SqlMetricStore> metrics;

  explicit AgentDatabase(const std::string& url) {
    db::testing::run(io, [&]() -> db::awaitable<void> { db = co_await db::connect(url, db::testing::quiet(1)); });
    queue = std::make_shared<queue::SqlQueueStore>(*db);
    metrics = devices::SqlMetricStore::create(*db);
  }
  std::int64_t generation(const std::string& id) {
    return db::testing::run(io, [&]() -> db::awaitable<std::int64_t> {
      db::Statement s("SELECT poll_generation FROM devices WHERE device_id = ?");
      s.bind(boost::uuids::string_generator()(id));
      auto row = co_await db->query_one(std::move(s));
      co_return row.get<std::int64_t>(std::size_t{0});
    });
  }
  void enqueue_poll(const std::string& id, std::int64_t generation) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto payload = json::parse(R"({"device_id":")" + id + R"(","generation":)" + std::to_string(generation) + "}");
      co_await queue->enqueue(QueueKind::MetricPoll, std::move(*payload), std::nullopt);
    });
  }
  // The live metric_poll jobs (pending or running) of the device.
  std::size_t live_polls() {
    return db::testing::run(io, [&]() -> db::awaitable<std::size_t> {
      auto stats = co_await queue->queue_stats(QueueKind::MetricPoll);
      co_return stats.pending + stats.in_progress;
    });
  }
  std::vector<devices::MetricHistoryRun> history(const std::string& id, const std::string& name) {
    return db::testing::run(io, [&]() -> db::awaitable<std::vector<devices::MetricHistoryRun>> {
      auto page = co_await metrics->history(boost::uuids::string_generator()(id), name, 1000, 0, std::nullopt,
                                            std::nullopt);
      co_return page.runs;
    });
  }
};

// The agent on an SQLite file of the test's own, profiles reloaded every second, signed in as
// the administrator.
struct PollingAgent {
  PollingAgent(const std::string& db_file, const std::string& name, const std::string& extra_config = "")
      : agent(std::filesystem::temp_directory_path() / db::testing::unique_name(name),
              AgentOptions{"[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                           "kind = \"sqlite\"\nfile_path = \"" + db_file + "\"\n"
                           "[poll_intervals]\nprofiles_reload_secs = 1\n" + extra_config,
                           {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}}) {}
  bool sign_in() {
    if (!agent.wait_serving()) return false;
    token = admin_token(agent);
    return true;
  }
  std::string ask(const std::string& method, const std::string& path, const std::string& json = "") {
    return body_of(agent.request(method, path, token, json));
  }
  RunningAgent agent;
  std::string token;
};

TEST(MetricChain, PollsOncePerPeriodAndOutlivesASilentAgent) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", shared_snmpd);  // snmpd is installed
  db::testing::TempDir dir;
  const int snmp_port = testing::free_port(SOCK_DGRAM);
  OwnSnmpd snmpd(dir.path / "snmpd", snmp_port);
  snmpd.start();

  const auto db_file = (dir.path / "main.db").string();
  PollingAgent polling(db_file, "agent-polling-");
  ASSERT_TRUE(polling.sign_in()) << polling.agent.err();
  auto& agent = polling.agent;
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return polling.ask(method, path, json);
  };

  // Every two seconds: the uptime (a new value each poll, so each poll is one history run),
  // the name, and an OID the agent does not have.
  ask("POST", "/api/profiles",
      R"({"profile":{"name":"lab"},"match":{"expression":"false"},"metrics":{"poll":{)"
      R"("uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"interval_secs":2}},)"
      R"("name":{"oid":"1.3.6.1.2.1.1.5.0","schedule":{"interval_secs":2}},)"
      R"("absent":{"oid":"1.3.6.1.2.1.1.99.0","schedule":{"interval_secs":2}}}}})");
  const auto created = ask("POST", "/api/devices",
                           R"({"ip":"127.0.0.1","snmp_port":)" + std::to_string(snmp_port) +
                               R"(,"snmp_auth":{"kind":"community","version":"v2c","community":"public"},"profile":"lab"})");
  const auto at = created.find(R"("id":")");
  ASSERT_NE(at, std::string::npos) << created;
  const std::string id = created.substr(at + 6, 36);

  // The chain's first job, as the profile apply job would enqueue it, once the set holds the
  // profile; and a second copy of it, as a job left from an earlier life of the process.
  AgentDatabase database("sqlite:" + db_file);
  const auto generation = database.generation(id);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  database.enqueue_poll(id, generation);
  database.enqueue_poll(id, generation);

  auto device_view = [&] { return ask("GET", "/api/devices/" + id); };
  ASSERT_TRUE(agent.wait_until([&] { return device_view().find(R"("value":"polled-box")") != std::string::npos; }))
      << device_view() << agent.out();
  const auto view = device_view();
  EXPECT_THAT(view, HasSubstr(R"("name":"absent","value":null,"error":"noSuchObject: )"));

  // Once the planted copy has been run and dropped, twelve seconds of the chain: never two
  // live jobs, and polls at least a period apart.
  ASSERT_TRUE(agent.wait_until([&] { return database.live_polls() <= 1; }));
  std::size_t most_live = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (std::chrono::steady_clock::now() < until) {
    most_live = std::max(most_live, database.live_polls());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(most_live, 1u);
  auto runs = database.history(id, "uptime");
  ASSERT_GE(runs.size(), 4u) << agent.out();
  std::vector<std::chrono::system_clock::time_point> polls;
  for (const auto& r : runs) polls.push_back(r.first_observed_at);
  std::sort(polls.begin(), polls.end());
  for (std::size_t i = 1; i < polls.size(); ++i)
    EXPECT_GE(polls[i] - polls[i - 1], std::chrono::milliseconds(1500)) << "poll " << i << " came early";

  // The agent stops answering: every metric gets the client's error, and the chain goes on.
  snmpd.stop();
  ASSERT_TRUE(agent.wait_until(
      [&] {
        const auto v = device_view();
        return v.find(R"("name":"uptime","value")") != std::string::npos &&
               v.find(R"("error":null)") == std::string::npos;
      },
      std::chrono::seconds(40)))
      << device_view();
  EXPECT_THAT(agent.out(), HasSubstr("metric poll failed"));
  snmpd.start();
  ASSERT_TRUE(agent.wait_until(
      [&] {
        const auto v = device_view();
        return v.find(R"("name":"uptime")") != std::string::npos &&
               v.find(R"("name":"name","value":"polled-box","error":null)") != std::string::npos;
      },
      std::chrono::seconds(40)))
      << device_view();
  EXPECT_LE(database.live_polls(), 1u);
}

// A v1 agent answers a GET that holds one OID it lacks with noSuchName for the whole request,
// and a profile may carry an OID text that does not parse: either fails that metric alone,
// and the device's other scalars are still read in the same poll.
TEST(MetricChain, OneBadOidFailsOnlyItsOwnMetric) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  const std::string port = snmpd.substr(snmpd.rfind(':') + 1);
  db::testing::TempDir dir;
  const auto db_file = (dir.path / "main.db").string();
  PollingAgent polling(db_file, "agent-bad-oid-");
  ASSERT_TRUE(polling.sign_in()) << polling.agent.err();
  auto& agent = polling.agent;
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return polling.ask(method, path, json);
  };

  ask("POST", "/api/profiles",
      R"({"profile":{"name":"v1-lab"},"match":{"expression":"false"},"metrics":{"poll":{)"
      R"("location":"1.3.6.1.2.1.1.6.0","contact":"1.3.6.1.2.1.1.4.0",)"
      R"("absent":"1.3.6.1.2.1.1.99.0","typo":"1.3.6.1.2.1.1.x.0"}}})");
  // The chains start as the device is added; by then the profile set holds the profile.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto created = ask("POST", "/api/devices",
                           R"({"ip":"127.0.0.1","snmp_port":)" + port +
                               R"(,"snmp_auth":{"kind":"community","version":"v1","community":"public"},"profile":"v1-lab"})");
  const auto at = created.find(R"("id":")");
  ASSERT_NE(at, std::string::npos) << created;
  const std::string id = created.substr(at + 6, 36);

  auto device_view = [&] { return ask("GET", "/api/devices/" + id); };
  ASSERT_TRUE(agent.wait_until([&] { return device_view().find(R"("name":"typo")") != std::string::npos; }))
      << device_view() << agent.out();
  const auto view = device_view();
  EXPECT_THAT(view, HasSubstr(R"("name":"location","value":"corvantis test lab","error":null)"));
  EXPECT_THAT(view, HasSubstr(R"("name":"contact","value":"ops@example.net","error":null)"));
  EXPECT_THAT(view, HasSubstr(R"("name":"absent","value":null,"error":"agent answered error-status noSuchName (2) at index 1")"));
  EXPECT_THAT(view, HasSubstr(R"("name":"typo","value":null,"error":"invalid OID 1.3.6.1.2.1.1.x.0: )"));
}

// Devices that stop answering keep their polls waiting for SNMP timeouts, but not the pool's
// workers: with one metric-poll worker and four silent devices (each poll waits 2 x 2 s), the
// answering device is still polled every period.
TEST(MetricChain, SilentDevicesHoldNoWorkerWhileTheirPollsTimeOut) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", shared_snmpd);  // snmpd is installed
  db::testing::TempDir dir;
  const int snmp_port = testing::free_port(SOCK_DGRAM);
  OwnSnmpd snmpd(dir.path / "snmpd", snmp_port);
  snmpd.start();
  // Bound and never read: requests to these addresses go unanswered.
  boost::asio::io_context silent_io;
  std::vector<boost::asio::ip::udp::socket> silent;
  for (int i = 2; i < 6; ++i)
    silent.emplace_back(silent_io, boost::asio::ip::udp::endpoint(
                                       boost::asio::ip::make_address("127.0.0." + std::to_string(i)), 0));

  const auto db_file = (dir.path / "main.db").string();
  PollingAgent polling(db_file, "agent-silent-", "[concurrency]\nmetric_poll = 1\n");
  ASSERT_TRUE(polling.sign_in()) << polling.agent.err();
  auto& agent = polling.agent;
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return polling.ask(method, path, json);
  };
  ask("POST", "/api/profiles",
      R"({"profile":{"name":"lab"},"match":{"expression":"false"},"metrics":{"poll":{)"
      R"("uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"interval_secs":2}},)"
      R"("ifs":{"oid":"1.3.6.1.2.1.2.2.1","columns":{"descr":"2"},"schedule":{"interval_secs":2}}}}})");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto add = [&](const boost::asio::ip::udp::endpoint& where) {
    const auto created = ask("POST", "/api/devices",
                             R"({"ip":")" + where.address().to_string() + R"(","snmp_port":)" + std::to_string(where.port()) +
                                 R"(,"snmp_auth":{"kind":"community","version":"v2c","community":"public"},"profile":"lab"})");
    const auto at = created.find(R"("id":")");
    return at == std::string::npos ? std::string() : created.substr(at + 6, 36);
  };
  std::vector<std::string> silent_ids;
  for (auto& socket : silent) silent_ids.push_back(add(socket.local_endpoint()));
  const std::string id = add(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), snmp_port));
  ASSERT_FALSE(id.empty());

  // A silent device's poll ends with the timeout for every metric, its table's too (which is not
  // asked once the scalars' request went unanswered).
  auto view_of = [&](const std::string& device) { return ask("GET", "/api/devices/" + device); };
  ASSERT_TRUE(agent.wait_until([&] { return view_of(silent_ids[0]).find(R"("name":"uptime")") != std::string::npos; },
                               std::chrono::seconds(30)))
      << view_of(silent_ids[0]) << agent.out();
  const std::string timeout =
      "timeout: no response from 127.0.0.2:" + std::to_string(silent[0].local_endpoint().port()) + " after 2 attempts";
  const auto silent_view = view_of(silent_ids[0]);
  EXPECT_THAT(silent_view, HasSubstr(R"("name":"uptime","value":null,"error":")" + timeout + R"(")"));
  EXPECT_THAT(silent_view, HasSubstr(R"("name":"ifs","value":null,"error":")" + timeout + R"(")"));

  // Twenty seconds in which the four silent devices' polls wait 16 s per round: the answering
  // device still gets a poll about every two seconds (one worker waiting on them would poll it
  // once or twice).
  AgentDatabase database("sqlite:" + db_file);
  const auto from = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::size_t polls = 0;
  for (const auto& run : database.history(id, "uptime")) polls += run.first_observed_at >= from;
  EXPECT_GE(polls, 6u) << agent.out();
  EXPECT_THAT(view_of(id), HasSubstr(R"("name":"ifs","value":[)"));
}

}  // namespace polling_test
}  // namespace corvantis::agent
