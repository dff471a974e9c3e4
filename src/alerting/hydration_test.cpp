/*
 * Checks the hydration against a SQLite alert store, once by what ends up in the condition state
 * and once by how many listing statements it took. Both tests migrate a fresh database, fill it
 * through upsert_alert with a mix of active and cleared alerts, hydrate an empty state and then
 * compare counts.
 */
#include "alerting/hydration.hpp"

#include <gtest/gtest.h>

#include <set>

#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::alerting {
namespace hydration_test {

using std::chrono::seconds;

// Spreads n over two bytes of the id, so the 1100 alerts of the first test get distinct ids: n =
// 300 gives byte 14 = 1 and byte 15 = 44. Devices repeat every seven alerts, while names and times
// differ for each n.
Alert stored(int n, alerts::AlertState state) {
  Alert a;
  a.id.data[15] = static_cast<std::uint8_t>(n & 0xff);
  a.id.data[14] = static_cast<std::uint8_t>(n >> 8);
  a.device_id.data[0] = static_cast<std::uint8_t>(n % 7);
  a.device_ip = "10.0.0." + std::to_string(n % 7);
  a.name = "rule" + std::to_string(n);
  a.message = "m";
  a.state = state;
  a.first_seen = TimePoint(seconds(1'800'000'000 + n));
  a.last_seen = a.first_seen;
  return a;
}

// More active alerts than two pages, among cleared ones: each active one is restored once,
// whatever page it sits on, and the cleared ones are not.
TEST(AlertHydration, RestoresEveryActiveAlertOnceAcrossPages) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, db::Backend::Sqlite, url);
  AlertStateStore state;
  std::size_t restored = 0;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await db::connect(url, db::testing::quiet());
    co_await migration::run_pending(database);
    auto store = alerts::SqlAlertStore::create(database);
    for (int n = 0; n < 1100; ++n) {
      // Multiples of 11 from 0 to 1089 are cleared, 100 of the 1100, which leaves 1000 active.
      co_await store->upsert_alert(stored(n, n % 11 == 0 ? alerts::AlertState::Cleared : alerts::AlertState::Active));
    }
    restored = co_await hydrate_alert_state(*store, state);
  });
  EXPECT_EQ(restored, 1000u);
  const auto active = state.snapshot();
  std::set<Uuid> ids;
  for (const auto& a : active) {
    EXPECT_EQ(a.state, alerts::AlertState::Active);
    ids.insert(a.id);
  }
  EXPECT_EQ(active.size(), 1000u);
  EXPECT_EQ(ids.size(), 1000u);
}

// Pages of 500 read until one ends the active alerts: the statements that list alerts, for
// counts around the page size (a full last page needs no empty page after it).
TEST(AlertHydration, ReadsOnePagePerFiveHundredActiveAlerts) {
  // No active alert still costs one read, which comes back empty; 500 reach the total with the
  // first page; 1200 take pages of 500, 500 and 200.
  const struct {
    int active;
    std::size_t pages;
  } cases[] = {{0, 1}, {500, 1}, {1200, 3}};
  for (const auto& c : cases) {
    boost::asio::io_context io;
    CORVANTIS_FRESH_DATABASE_URL(io, db::Backend::Sqlite, url);
    AlertStateStore state;
    logging::Capture capture;
    std::size_t restored = 0;
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto options = db::testing::quiet();
      options.log_statements = true;
      auto database = co_await db::connect(url, options);
      co_await migration::run_pending(database);
      auto store = alerts::SqlAlertStore::create(database);
      for (int n = 0; n < c.active + 3; ++n) {
        co_await store->upsert_alert(stored(n, n < 3 ? alerts::AlertState::Cleared : alerts::AlertState::Active));
      }
      // Drops what connecting, migrating and inserting logged, so only the hydration's own
      // statements are counted.
      capture.clear();
      restored = co_await hydrate_alert_state(*store, state);
    });
    EXPECT_EQ(restored, static_cast<std::size_t>(c.active)) << c.active;
    std::size_t pages = 0;
    for (const auto& e : capture.find("executed statement")) {
      const auto sql = e.field("db.statement").value_or("");
      // Statements that count alerts are left out, as they fetch no page.
      if (sql.starts_with("SELECT") && sql.find("COUNT(") == std::string::npos &&
          sql.find("FROM \"alerts\"") != std::string::npos)
        ++pages;
    }
    EXPECT_EQ(pages, c.pages) << c.active;
  }
}

}  // namespace hydration_test
}  // namespace corvantis::alerting
