// The clean-up loops through the running process: with one-second periods and thresholds
// stored before the start, the agent removes expired cleared alerts, a device that has failed
// its pings past the threshold, and the expired history of a metric a profile keeps briefly,
// while what is still wanted stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "agent/running_agent.hpp"
#include "alerts/store.hpp"
#include "config_store/settings_store.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::agent {
namespace retention_test {

using ::testing::HasSubstr;
using testing::RunningAgent;
using Clock = std::chrono::system_clock;

std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-retention-" + name + "-");
}

alerts::Alert seeded_alert(std::uint8_t n, const devices::Uuid& device, alerts::AlertState state) {
  alerts::Alert a;
  a.id.data[0] = 0xa1;
  a.id.data[15] = n;
  a.device_id = device;
  a.device_ip = "127.0.0.2";
  a.name = "rule" + std::to_string(n);
  a.message = "seeded";
  a.state = state;
  a.first_seen = std::chrono::floor<std::chrono::seconds>(Clock::now()) - std::chrono::hours(2);
  a.last_seen = a.first_seen;
  if (state == alerts::AlertState::Cleared) a.cleared_at = a.first_seen;
  return a;
}

TEST(RetentionLoops, TheRunningAgentPrunesAlertsDeadDevicesAndMetricHistory) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + db_path.string() + "\"\n";
  {  // The first start migrates the database and seeds the settings.
    RunningAgent agent(run_dir("first"), {storage});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
  }
  devices::Uuid dead{}, kept{};
  alerts::Alert cleared, active;
  {  // Written while the process is down: one-second periods and thresholds, two devices (one
     // failing its pings; its address is documentation space, so no ping answers it later),
     // two history runs of a metric on the kept device, a cleared and an active alert.
    boost::asio::io_context io;
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      auto settings = config_store::SqlSettingsStore::create(database, nullptr);
      auto intervals = co_await settings->poll_intervals();
      intervals.alert_cleanup_secs = 1;
      intervals.dead_device_cleanup_secs = 1;
      intervals.metric_history_cleanup_secs = 1;
      co_await settings->set_poll_intervals(intervals);
      co_await settings->set_alert_retention({std::uint64_t{1}});
      co_await settings->set_dead_device_retention({1});

      auto alert_store = alerts::SqlAlertStore::create(database);
      auto metrics = devices::SqlMetricStore::create(database);
      devices::SqlDeviceStore device_store(database, metrics, nullptr);
      dead = (co_await device_store.register_ip("192.0.2.7")).device_id;
      kept = (co_await device_store.register_ip("127.0.0.2")).device_id;
      co_await device_store.record_reachability(dead, false, false, 100);
      for (std::int64_t v : {1, 2}) {
        devices::OutcomeMap poll;
        poll.emplace("cpu", devices::MetricValue{v});
        poll.emplace("mem", devices::MetricValue{v});
        co_await metrics->record_poll(kept, std::move(poll));
      }
      cleared = seeded_alert(1, kept, alerts::AlertState::Cleared);
      active = seeded_alert(2, kept, alerts::AlertState::Active);
      co_await alert_store->upsert_alert(cleared);
      co_await alert_store->upsert_alert(active);
      // The agent checks every stored device's reachability once it starts, and the
      // evaluation after it would clear the seeded alerts; those checks wait here.
      queue::SqlQueueStore queue(database);
      co_await queue.set_paused(QueueKind::ReachabilityPoll, true);
    });
  }

  RunningAgent agent(run_dir("second"), {storage});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto get = [&](const std::string& path) { return agent.request("GET", path, token, ""); };
  const std::string kept_path = "/api/devices/" + boost::uuids::to_string(kept);

  // "cpu" is kept one second with no run spared; "mem" has no retention and keeps everything.
  ASSERT_EQ(status_of(agent.request(
                "POST", "/api/profiles", token,
                R"({"profile":{"name":"brief","priority":0},"match":{"expression":"false"},"metrics":{"poll":{)"
                R"("cpu":{"oid":"1.3.6.1.4.1.2021.11.9.0","history_retention_secs":1,)"
                R"("history_keep_last_success":false,"history_keep_last_attempt":false},)"
                R"("mem":"1.3.6.1.4.1.2021.4.6.0"}}})")),
            "HTTP/1.1 204 No Content");

  EXPECT_TRUE(agent.wait_until([&] {
    return status_of(get("/api/devices/" + boost::uuids::to_string(dead))) == "HTTP/1.1 404 Not Found";
  })) << "the dead device is removed";
  EXPECT_TRUE(agent.wait_until([&] {
    return body_of(get(kept_path + "/metrics/cpu/history")) == R"({"records":[],"total":0})";
  })) << "the short-lived history goes";
  EXPECT_TRUE(agent.wait_until([&] {
    return status_of(get("/api/alerts/" + boost::uuids::to_string(cleared.id))) == "HTTP/1.1 404 Not Found";
  })) << "the cleared alert goes";

  EXPECT_EQ(status_of(get(kept_path)), "HTTP/1.1 200 OK");
  EXPECT_THAT(body_of(get(kept_path + "/metrics/mem/history")), HasSubstr(R"("total":2})"));
  EXPECT_EQ(status_of(get("/api/alerts/" + boost::uuids::to_string(active.id))), "HTTP/1.1 200 OK");

  const auto out = agent.out();
  EXPECT_THAT(out, HasSubstr("dead device cleanup: deleted devices unreachable past the configured threshold"));
  EXPECT_THAT(out, HasSubstr("alert history cleanup: pruned expired cleared alerts"));
  EXPECT_THAT(out, HasSubstr("metric history cleanup: pruned expired history rows"));
}

}  // namespace retention_test
}  // namespace corvantis::agent
