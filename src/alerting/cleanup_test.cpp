/*
 * Drives the alert clean-up loop against a freshly migrated SQLite database, once with no
 * retention stored and once with 3600 seconds. Each pass stores one cleared and one active alert,
 * lets run_ahead execute the loop and collect its log events, then reads both alerts back by id to
 * see which survived.
 */
#include "alerting/cleanup.hpp"

#include <gtest/gtest.h>

#include "alerting/condition_state.hpp"
#include "config_store/settings_store.hpp"
#include "db/test_support.hpp"
#include "devices/metric_store.hpp"
#include "journal/retention_testing.hpp"
#include "migration/test_support.hpp"

namespace corvantis::alerting {
namespace cleanup_test {

using db::testing::run;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Every store the loop touches, on one fresh SQLite database.
struct Env {
  // Declaration order matters: the database is built with io and a path inside dir, and the stores
  // are built on the database. Destruction runs in reverse, so io and dir outlive the handles held
  // here.
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "cleanup.db");
  std::shared_ptr<config_store::SqlSettingsStore> settings = config_store::SqlSettingsStore::create(database, nullptr);
  std::shared_ptr<alerts::SqlAlertStore> alerts = alerts::SqlAlertStore::create(database);
};

Alert alert_of(const devices::Uuid& device, std::string ip, alerts::AlertState state) {
  // Shared by all calls in the process, so alerts get distinct ids ending in 1, 2, 3 and so on;
  // the one-byte cast would wrap to 0 at the 256th call.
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
  // Cleared just now, so under a 3600-second retention it expires only once the loop works with a
  // time about an hour later.
  if (state == alerts::AlertState::Cleared) a.cleared_at = a.first_seen;
  return a;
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
        journal::testing::run_ahead(env.io, alert_history_cleanup_loop(env.settings, env.alerts), env.settings,
                                   kAlertHistoryCleanupTarget);

    const auto kept = run(env.io, [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
      const bool c = (co_await env.alerts->get_alert(cleared.id)).has_value();
      const bool a = (co_await env.alerts->get_alert(active.id)).has_value();
      co_return std::pair{c, a};
    });
    // With no retention the cleared alert must remain; with 3600 it must be gone.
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
