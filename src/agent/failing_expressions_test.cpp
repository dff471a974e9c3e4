// Expressions that fail every time, through the running process and a simulated fleet of a few
// hundred SNMP agents: an alert rule that runs into the operation limit at every evaluation
// keeps at most one evaluation per device waiting while the other rules raise and clear as
// before, and a higher-priority profile whose match expression fails on every device never
// keeps the devices from the working profile below it. Each broken expression is logged once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <sstream>
#include <thread>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "sim/responder.hpp"

namespace corvantis::agent {
namespace failing_expressions_test {

using testing::AgentOptions;
using testing::RunningAgent;
using namespace std::chrono_literals;

// The simulated agents, served from this process: every 127.x.y.z address is one device.
class Fleet {
 public:
  Fleet() : work_(boost::asio::make_work_guard(io_)), responder_(io_, options()), thread_([this] { io_.run(); }) {}
  ~Fleet() {
    boost::asio::post(io_, [this] { responder_.stop(); });
    work_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return responder_.port(); }
  void silence_all() { responder_.set_silent_share(1.0); }

 private:
  static sim::ResponderOptions options() {
    sim::ResponderOptions o;
    o.community = "fleet-ro";
    return o;
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  sim::Responder responder_;
  std::thread thread_;
};

// The first column of the first row of a query on the agent's SQLite file, as a number.
long scalar(const std::filesystem::path& db_file, const std::string& sql) {
  boost::asio::io_context io;
  return db::testing::run(io, [&]() -> db::awaitable<long> {
    auto db = co_await db::connect("sqlite:" + db_file.string(), db::testing::quiet(1));
    db::Statement statement(sql);
    auto row = co_await db.query_one(std::move(statement));
    co_return static_cast<long>(row.get<std::int64_t>(std::size_t{0}));
  });
}

// The lines of the agent's log that carry `text`.
std::vector<std::string> lines_with(const std::string& log, std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// A stat of one queue in the GET /api/queues answer; -1 when absent.
long queue_stat(const std::string& body, const std::string& queue, const std::string& stat) {
  const auto at = body.find(R"("queue":")" + queue + R"(",)");
  if (at == std::string::npos) return -1;
  const auto key = body.find("\"" + stat + "\":", at);
  if (key == std::string::npos) return -1;
  return std::atol(body.c_str() + key + stat.size() + 3);
}

// A fresh agent on one SQLite file with `extra` configuration, signed in. The discovery
// credentials are sealed, so it has a key.
struct Agent {
  db::testing::TempDir dir;
  std::filesystem::path db_file = dir.path / "main.db";
  std::unique_ptr<RunningAgent> process;
  std::string token;

  explicit Agent(const std::string& extra) {
    const std::string config = sqlite_storage(db_file) + extra;
    process = std::make_unique<RunningAgent>(
        std::filesystem::temp_directory_path() / db::testing::unique_name("agent-failing-"),
        AgentOptions{config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}});
    if (!process->wait_serving()) return;
    token = admin_token(*process);
  }
  std::string ask(const std::string& method, const std::string& path, const std::string& body = "") const {
    return process->request(method, path, token, body);
  }
  long devices_with_profile(const std::string& profile) const {
    return scalar(db_file, "SELECT COUNT(*) FROM devices WHERE profile = '" + profile + "'");
  }
  long alerts(const std::string& name, const std::string& state) const {
    return scalar(db_file, "SELECT COUNT(*) FROM alerts WHERE name = '" + name + "' AND state = '" + state + "'");
  }
};

// One discovery configuration over `subnet`/`mask` of the fleet, run once by hand. A retry
// per request: on a machine busy with other tests, one lost answer at identification would
// leave its device without a profile until the next identity poll, long after the test.
void discover(const Agent& agent, const Fleet& fleet, const std::string& subnet, const std::string& mask) {
  const auto saved = agent.ask(
      "POST", "/api/discovery-configs",
      R"({"name":"fleet","enabled":false,"schedule":{"interval_secs":86400},"subnets":[{"ip":")" + subnet +
          R"(","mask":")" + mask + R"(","port":)" + std::to_string(fleet.port()) +
          R"(,"create_dead_devices":true,"snmp_timeout_ms":300,"snmp_retries":1,)"
          R"("credentials":[{"kind":"community","version":"v2c","community":"fleet-ro"}],)"
          R"("oids":{"sysObjectID":"1.3.6.1.2.1.1.2.0"}}]})");
  ASSERT_EQ(status_code(saved), 204) << saved;
  const auto ran = agent.ask("POST", "/api/discovery-configs/fleet/run");
  ASSERT_EQ(status_code(ran), 200) << ran;
}

const std::string kFleetMatch = R"(metrics.sysObjectID == \")" + std::string(sim::kSysObjectId) + R"(\")";
// Runs into the operation limit wherever it is evaluated.
constexpr const char* kSpin = "let n = 0; loop { n += 1; }";

// Eight rules that each run into the operation limit make every evaluation slow, and one
// evaluator takes them: polls of every device every second call for evaluations far faster
// than they are done. The backlog stays at one waiting evaluation per device; the counting
// rule beside them still raises an alert on every device, and clears it once the devices fall
// silent (their metric is then missing).
TEST(FailingExpressions, AnAlwaysFailingRuleKeepsOneEvaluationWaitingPerDevice) {
  Fleet fleet;
  Agent agent("[poll_intervals]\nprofiles_reload_secs = 1\nmetric_secs = 1\n"
              "[concurrency]\nalert_eval = 1\nmetric_poll = 16\n");
  ASSERT_EQ(agent.token.size(), 64u) << agent.process->err();

  std::string rules;
  for (int k = 1; k <= 8; ++k)
    rules += R"({"name":"spin_)" + std::to_string(k) + R"(","level":"warning","expression":")" + kSpin +
             R"(","message":"never"},)";
  const auto saved = agent.ask(
      "POST", "/api/profiles",
      R"({"profile":{"name":"fleet","priority":10},"match":{"expression":")" + kFleetMatch +
          R"("},"metrics":{"poll":{"c01":")" + std::string(sim::kScalarRoot) + R"(.1.0"}},"alerts":[)" + rules +
          R"({"name":"counting","level":"warning","expression":"metrics.c01 > 0","message":"{facts.ip} counts"}]})");
  ASSERT_EQ(status_code(saved), 204) << saved;
  std::this_thread::sleep_for(2s);  // the set reloads every second

  constexpr long kDevices = 254;
  ASSERT_NO_FATAL_FAILURE(discover(agent, fleet, "127.1.0.0", "255.255.255.0"));
  ASSERT_TRUE(agent.process->wait_until([&] { return agent.devices_with_profile("fleet") == kDevices; }, 120s))
      << agent.devices_with_profile("fleet") << " devices profiled\n"
      << agent.process->err();

  // Every device polled every second for half a minute: the evaluations waiting never
  // outnumber the devices.
  long most_pending = 0;
  for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    const long pending = queue_stat(body_of(agent.ask("GET", "/api/queues")), "alert_eval", "pending");
    ASSERT_GE(pending, 0);
    most_pending = std::max(most_pending, pending);
    ASSERT_LE(most_pending, kDevices) << "alert evaluations waiting";
    std::this_thread::sleep_for(250ms);
  }
  std::cout << "most alert evaluations waiting: " << most_pending << " for " << kDevices << " devices\n";

  // The working rule raises on every device, whatever the failing rules beside it do.
  EXPECT_TRUE(agent.process->wait_until([&] { return agent.alerts("counting", "active") == kDevices; }, 120s))
      << agent.alerts("counting", "active") << " active";
  fleet.silence_all();
  EXPECT_TRUE(agent.process->wait_until([&] { return agent.alerts("counting", "cleared") == kDevices; }, 120s))
      << agent.alerts("counting", "cleared") << " cleared, " << agent.alerts("counting", "active") << " active";
  EXPECT_EQ(agent.alerts("counting", "active"), 0);

  // Each failing rule is reported, once in the window, with its name and the error.
  const auto logged = lines_with(agent.process->out(), "alert rule expression failed to evaluate");
  EXPECT_EQ(logged.size(), 8u);
  for (int k = 1; k <= 8; ++k) {
    const auto of_rule = std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
      return line.find("alert=spin_" + std::to_string(k) + " ") != std::string::npos &&
             line.find("error=") != std::string::npos;
    });
    EXPECT_EQ(of_rule, 1) << "spin_" << k;
  }
}

// A profile of higher priority whose match expression runs into the operation limit on every
// device, saved beside a working one: every device discovered gets the working profile, no
// selection job fails (so none is retried), and the broken profile is logged once.
TEST(FailingExpressions, AFailingProfileNeverKeepsDevicesFromTheWorkingOne) {
  Fleet fleet;
  Agent agent("[poll_intervals]\nprofiles_reload_secs = 1\n");
  ASSERT_EQ(agent.token.size(), 64u) << agent.process->err();
  for (const auto& [name, priority, expression] :
       {std::tuple{"broken", 20, std::string(kSpin)}, std::tuple{"working", 10, kFleetMatch}}) {
    const auto saved = agent.ask("POST", "/api/profiles",
                                 R"({"profile":{"name":")" + std::string(name) + R"(","priority":)" +
                                     std::to_string(priority) + R"(},"match":{"expression":")" + expression + R"("}})");
    ASSERT_EQ(status_code(saved), 204) << saved;
  }
  std::this_thread::sleep_for(2s);  // the set reloads every second

  constexpr long kDevices = 254;
  ASSERT_NO_FATAL_FAILURE(discover(agent, fleet, "127.2.0.0", "255.255.255.0"));
  ASSERT_TRUE(agent.process->wait_until([&] { return agent.devices_with_profile("working") == kDevices; }, 120s))
      << agent.devices_with_profile("working") << " devices with the working profile\n"
      << agent.process->err();
  EXPECT_EQ(agent.devices_with_profile("broken"), 0);

  const auto queues = body_of(agent.ask("GET", "/api/queues"));
  EXPECT_EQ(queue_stat(queues, "dedup", "failed"), 0) << queues;
  const auto out = agent.process->out();
  EXPECT_THAT(lines_with(out, "job failed"), ::testing::IsEmpty());
  const auto reported = lines_with(out, "profile match expression failed to evaluate");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_THAT(reported[0], ::testing::HasSubstr("profile=broken"));
  EXPECT_THAT(reported[0], ::testing::HasSubstr("error="));
  EXPECT_THAT(lines_with(out, "no matching profile found"), ::testing::IsEmpty());
  // A device's way in logs a few lines; the broken profile adds none of its own per device.
  const auto lines = static_cast<long>(std::count(out.begin(), out.end(), '\n'));
  EXPECT_LT(lines, 8 * kDevices) << lines << " lines";
}

}  // namespace failing_expressions_test
}  // namespace corvantis::agent
