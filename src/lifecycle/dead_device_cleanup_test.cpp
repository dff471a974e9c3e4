/*
 * Runs the dead-device clean-up loop against real SQLite stores, once with no threshold stored and
 * once with a day's. Each round registers one failing and one reachable device, gives both chains
 * and an active alert, then lets the loop run. The checks cover the stored row, the alert
 * conditions, the chains and the logged event, so a removal that reaches only some of them fails
 * the test.
 */
#include "lifecycle/dead_device_cleanup.hpp"

#include <gtest/gtest.h>

#include "alerting/condition_state.hpp"
#include "chains/test_support.hpp"
#include "config_store/settings_store.hpp"
#include "db/test_support.hpp"
#include "devices/metric_store.hpp"
#include "journal/retention_testing.hpp"
#include "lifecycle/test_support.hpp"
#include "migration/test_support.hpp"

namespace corvantis::lifecycle {
namespace dead_device_cleanup_test {

using db::testing::run;
using testing::active_alert;

// The settings and device stores on one fresh SQLite database, and a lifecycle over them and
// chains over a queue in memory.
struct Env {
  // Members are built top to bottom from those above them and destroyed in reverse, so the
  // database goes before its directory and `io` goes last.
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "cleanup.db");
  std::shared_ptr<config_store::SqlSettingsStore> settings = config_store::SqlSettingsStore::create(database, nullptr);
  std::shared_ptr<devices::SqlMetricStore> metrics = devices::SqlMetricStore::create(database);
  std::shared_ptr<devices::SqlDeviceStore> devices =
      std::make_shared<devices::SqlDeviceStore>(database, metrics, nullptr);
  std::shared_ptr<alerting::AlertStateStore> alert_state = std::make_shared<alerting::AlertStateStore>();
  chains::DeviceChainsHandle chains =
      chains::DeviceChains::create(std::make_shared<chains::testing::MemoryQueue>(), io.get_executor());
  DeviceLifecycleHandle lifecycle =
      std::make_shared<DeviceLifecycle>(DeviceLifecycleParts{devices, metrics, alert_state, chains});
  // The body runs before any member is destroyed: the chains are told to stop, then `io` is driven
  // until they have ended, while everything they use still exists.
  ~Env() {
    chains->shutdown();
    run(io, [&] { return chains->join(); });
  }
  // The device's reachability chain and its address's identity chain run.
  bool watched(devices::Uuid id, const std::string& ip) const {
    // Generation 0 is what `start_chains` gives both of these chains.
    return chains->live(chains::ChainKey::reachability(id), 0) && chains->live(chains::ChainKey::identity(ip), 0);
  }
};

// A device failing its pings since now goes once the threshold lies behind it, with its
// alert conditions and chains; a reachable one and everything of it stays. A threshold of 0
// (the default) never calls the store.
TEST(DeadDeviceCleanup, RemovesDevicesPastTheThresholdAndWhatTheProcessRemembersOfThem) {
  for (const std::uint64_t threshold : {std::uint64_t{0}, std::uint64_t{86400}}) {
    SCOPED_TRACE(threshold);
    Env env;
    devices::Uuid dead{}, alive{};
    run(env.io, [&]() -> boost::asio::awaitable<void> {
      // The zero round writes no document at all, so it covers the unset default.
      if (threshold) co_await env.settings->set_dead_device_retention({threshold});
      dead = (co_await env.devices->register_ip("10.0.0.1")).device_id;
      alive = (co_await env.devices->register_ip("10.0.0.2")).device_id;
      // The failure starts now, at T; with 86400 the device goes only when the cutoff, the loop's
      // time minus 86400 seconds, has reached T.
      co_await env.devices->record_reachability(dead, false, false, 100);
      co_await env.devices->record_reachability(alive, true, true, 0);
      const std::string dead_ip = "10.0.0.1", alive_ip = "10.0.0.2";
      // Without a profile only the identity and reachability chains start, the two that `watched`
      // asks about.
      co_await env.lifecycle->start_chains(dead, dead_ip, false);
      co_await env.lifecycle->start_chains(alive, alive_ip, false);
    });
    env.alert_state->restore(active_alert(dead, "10.0.0.1"));
    env.alert_state->restore(active_alert(alive, "10.0.0.2"));

    const auto events = journal::testing::run_ahead(env.io, dead_device_cleanup_loop(env.settings, env.lifecycle), env.settings,
                                                   kDeadDeviceCleanupTarget);

    const bool removes = threshold > 0;
    const bool dead_stored = run(env.io, [&]() -> boost::asio::awaitable<bool> {
      co_return (co_await env.devices->get(dead)).has_value();
    });
    EXPECT_EQ(dead_stored, !removes);
    EXPECT_TRUE(run(env.io, [&]() -> boost::asio::awaitable<bool> {
      co_return (co_await env.devices->get(alive)).has_value();
    }));
    // Empty must equal `removes`: at 0 the condition is still there, at 86400 it is gone.
    EXPECT_EQ(env.alert_state->active_for_device(dead).empty(), removes);
    EXPECT_EQ(env.alert_state->active_for_device(alive).size(), 1u);
    EXPECT_EQ(env.watched(dead, "10.0.0.1"), !removes);
    EXPECT_TRUE(env.watched(alive, "10.0.0.2"));

    // With 0 the retention callback answers nullopt, so no event is expected and the checks on
    // `events[0]` must be skipped.
    if (!removes) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Info);
    EXPECT_EQ(events[0].message, "dead device cleanup: deleted devices unreachable past the configured threshold");
    // The count is the number of rows the store deleted: the failing device alone, so 1.
    EXPECT_EQ(events[0].field("deleted"), "1");
    EXPECT_EQ(events[0].field("unreachable_for_secs"), "86400");
  }
}

}  // namespace dead_device_cleanup_test
}  // namespace corvantis::lifecycle
