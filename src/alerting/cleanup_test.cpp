#include "alerting/cleanup.hpp"

#include <gtest/gtest.h>

#include "config_store/settings_store.hpp"
#include "db/test_support.hpp"
#include "devices/metric_store.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::alerting {
namespace cleanup_test {

using db::testing::run;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Stands two days ahead of the real clock, so what the stores stamp now already lies a day
// behind a one-day threshold; its sleeps return at once and the second one stops the loop.
class AheadClock final : public journal::LoopClock {
 public:
  const TimePoint at = std::chrono::time_point_cast<seconds>(Clock::now()) + hours(48);
  std::vector<milliseconds> sleeps;
  TimePoint now() override { return at; }
  boost::asio::awaitable<bool> sleep(milliseconds d, std::stop_token) override {
    sleeps.push_back(d);
    co_return sleeps.size() <= 1;
  }
};

// Every store the two loops touch, on one fresh SQLite database.
struct Env {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await db::connect("sqlite:" + (dir.path / "cleanup.db").string(), db::testing::quiet());
    co_await migration::run_pending(d);
    co_return d;
  });
  std::shared_ptr<config_store::SqlSettingsStore> settings = config_store::SqlSettingsStore::create(database, nullptr);
  std::shared_ptr<alerts::SqlAlertStore> alerts = alerts::SqlAlertStore::create(database);
  std::shared_ptr<devices::SqlDeviceStore> devices = std::make_shared<devices::SqlDeviceStore>(
      database, devices::SqlMetricStore::create(database),
      [a = alerts](devices::Uuid id) -> boost::asio::awaitable<void> { co_await a->delete_device_alerts(id); });

  // Runs the loop until its second sleep and answers its events.
  std::vector<logging::CapturedEvent> run_loop(journal::RetentionLoop loop, std::string_view target) {
    logging::Capture capture;
    auto clock = std::make_shared<AheadClock>();
    run(io, [&]() -> boost::asio::awaitable<void> {
      co_await journal::run_retention_loop(std::move(loop), settings, clock);
    });
    EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{hours(1), hours(1)})) << "default period, sleep first";
    std::vector<logging::CapturedEvent> mine;
    for (auto& e : capture.events())
      if (e.target == target) mine.push_back(std::move(e));
    return mine;
  }
};

Alert alert_of(const devices::Uuid& device, std::string ip, alerts::AlertState state) {
  static int n = 0;
  Alert a;
  a.id.data[15] = static_cast<std::uint8_t>(++n);
  a.device_id = device;
  a.device_ip = std::move(ip);
  a.name = "cpu";
  a.message = "m";
  a.state = state;
  a.first_seen = std::chrono::time_point_cast<seconds>(Clock::now());
  a.last_seen = a.first_seen;
  if (state == alerts::AlertState::Cleared) a.cleared_at = a.first_seen;
  return a;
}

// A device failing its pings since now goes once the threshold lies behind it, with its
// alert conditions and scheduling marks; a reachable one and everything of it stays. A
// threshold of 0 (the default) never calls the store.
TEST(DeadDeviceCleanup, RemovesDevicesPastTheThresholdAndWhatTheProcessRemembersOfThem) {
  for (const std::uint64_t threshold : {std::uint64_t{0}, std::uint64_t{86400}}) {
    SCOPED_TRACE(threshold);
    Env env;
    std::vector<devices::Uuid> schedules_forgotten;
    DeadDeviceMemory memory{std::make_shared<AlertStateStore>(), std::make_shared<AddressSet>(),
                            std::make_shared<DeviceIdSet>(), std::make_shared<DeviceIdSet>(),
                            [&](devices::Uuid id) { schedules_forgotten.push_back(id); }};
    devices::Uuid dead{}, alive{};
    run(env.io, [&]() -> boost::asio::awaitable<void> {
      if (threshold) co_await env.settings->set_dead_device_retention({threshold});
      dead = (co_await env.devices->register_ip("10.0.0.1")).device_id;
      alive = (co_await env.devices->register_ip("10.0.0.2")).device_id;
      co_await env.devices->record_reachability(dead, false, false, 100);
      co_await env.devices->record_reachability(alive, true, true, 0);
    });
    for (const auto& [id, ip] : {std::pair{dead, std::string("10.0.0.1")}, std::pair{alive, std::string("10.0.0.2")}}) {
      memory.alert_state->restore(alert_of(id, ip, alerts::AlertState::Active));
      memory.identity_scheduled_ips->insert(ip);
      memory.reachability_scheduled_devices->insert(id);
      memory.poll_scheduled_devices->insert(id);
    }

    const auto events = env.run_loop(dead_device_cleanup_loop(env.settings, env.devices, memory),
                                     kDeadDeviceCleanupTarget);

    const bool removes = threshold > 0;
    const bool dead_stored = run(env.io, [&]() -> boost::asio::awaitable<bool> {
      co_return (co_await env.devices->get(dead)).has_value();
    });
    EXPECT_EQ(dead_stored, !removes);
    EXPECT_TRUE(run(env.io, [&]() -> boost::asio::awaitable<bool> {
      co_return (co_await env.devices->get(alive)).has_value();
    }));
    EXPECT_EQ(memory.alert_state->active_for_device(dead).empty(), removes);
    EXPECT_EQ(memory.identity_scheduled_ips->contains("10.0.0.1"), !removes);
    EXPECT_EQ(memory.reachability_scheduled_devices->contains(dead), !removes);
    EXPECT_EQ(memory.poll_scheduled_devices->contains(dead), !removes);
    EXPECT_EQ(memory.alert_state->active_for_device(alive).size(), 1u);
    EXPECT_TRUE(memory.identity_scheduled_ips->contains("10.0.0.2"));
    EXPECT_TRUE(memory.reachability_scheduled_devices->contains(alive));
    EXPECT_TRUE(memory.poll_scheduled_devices->contains(alive));
    EXPECT_EQ(schedules_forgotten, removes ? std::vector<devices::Uuid>{dead} : std::vector<devices::Uuid>{});

    if (!removes) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Info);
    EXPECT_EQ(events[0].message, "dead device cleanup: deleted devices unreachable past the configured threshold");
    EXPECT_EQ(events[0].field("deleted"), "1");
    EXPECT_EQ(events[0].field("unreachable_for_secs"), "86400");
  }
}

// Cleared alerts older than the retention go, active ones never; without a retention
// document nothing is pruned or logged.
TEST(AlertHistoryCleanup, PurgesClearedAlertsPastTheRetentionOnly) {
  for (const std::optional<std::uint64_t> retention : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3600}}) {
    SCOPED_TRACE(retention ? *retention : 0);
    Env env;
    const devices::Uuid device{{1}};
    const Alert cleared = alert_of(device, "10.0.0.1", alerts::AlertState::Cleared);
    const Alert active = alert_of(device, "10.0.0.1", alerts::AlertState::Active);
    run(env.io, [&]() -> boost::asio::awaitable<void> {
      if (retention) co_await env.settings->set_alert_retention({retention});
      co_await env.alerts->upsert_alert(cleared);
      co_await env.alerts->upsert_alert(active);
    });

    const auto events =
        env.run_loop(alert_history_cleanup_loop(env.settings, env.alerts), kAlertHistoryCleanupTarget);

    const auto kept = run(env.io, [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
      const bool c = (co_await env.alerts->get_alert(cleared.id)).has_value();
      const bool a = (co_await env.alerts->get_alert(active.id)).has_value();
      co_return std::pair{c, a};
    });
    EXPECT_EQ(kept.first, !retention);
    EXPECT_TRUE(kept.second);
    if (!retention) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "alert history cleanup: pruned expired cleared alerts");
    EXPECT_EQ(events[0].field("deleted"), "1");
    EXPECT_EQ(events[0].field("retention_secs"), "3600");
  }
}

}  // namespace cleanup_test
}  // namespace corvantis::alerting
