/*
 * Runs the sweep against a SQLite database with real alert, device and settings stores, while
 * rules and edges stay in memory. Most tests store alerts, call a single tick and compare the
 * causes, the notifications and the log lines; the last one drives the whole loop with a fake
 * clock. Alerts go straight to the SQL store, but the sweep works through a wrapper that can
 * refuse chosen suppression writes.
 */
#include "alerting/group_sweep.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "alerting/group_test_support.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"

namespace corvantis::alerting {
namespace group_sweep_test {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));

// The number sits in the first byte, from where causes() reads it back, so it must stay within 0
// to 255.
Uuid id(int n) {
  Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n);
  u.data[15] = 0x22;
  return u;
}

// Sleeps return at once; those after the first `cycles` report a stop.
class FakeClock final : public journal::LoopClock {
 public:
  std::vector<milliseconds> sleeps;
  // With 2, the first two sleeps return true and the third returns false, which gives two ticks
  // and three recorded sleeps.
  std::size_t cycles = 1;
  std::function<awaitable<void>()> on_sleep;
  journal::Timestamp now() override { return kT0 + seconds(100); }
  // The hook runs after the sleep is recorded and before it returns, so it sees its own sleep in
  // the count and acts while the loop is waiting. The stop token is ignored; the count alone ends
  // the loop.
  awaitable<bool> sleep(milliseconds d, std::stop_token) override {
    sleeps.push_back(d);
    if (on_sleep) co_await on_sleep();
    co_return sleeps.size() <= cycles;
  }
};

// One device above another, joined by a single edge, and one rule: a "device_down" alert upstream
// suppresses any later alert downstream.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run([&]() -> db::awaitable<void> {
      db_ = co_await migration::testing::connect_migrated_sqlite(tmp_.path / "t.db");
      sql_ = alerts::SqlAlertStore::create(db_);
      auto metrics = devices::SqlMetricStore::create(db_);
      devices_ = std::make_shared<devices::SqlDeviceStore>(db_, metrics, [](Uuid) -> devices::awaitable<void> {
        co_return;
      });
      // The device ids are assigned at registration, so the edge can be built only after this
      // block has run.
      up_ = (co_await devices_->register_ip("10.0.0.1")).device_id;
      down_ = (co_await devices_->register_ip("10.0.0.2")).device_id;
      // Only the lower device gets a profile; the release test expects to find it in the
      // notifications.
      co_await devices_->apply_profile(down_, "access", "v1");
    });
    alerts_ = std::make_shared<SuppressionStore>(sql_);
    topology_rules_->rules = {topology_rule("lldp")};
    topology_->edges_by_rule["lldp"] = {edge(up_, down_, up_)};
    group_rules_->rules = {group_rule(R"(name == "device_down")", "true")};
    c_.settings = config_store::SqlSettingsStore::create(db_, nullptr);
    c_.correlator = std::make_shared<SnapshotCorrelator>(topology_rules_, topology_, group_rules_, alerts_);
    // The correlator and the sweep share the wrapper, so the refused ids apply to the sweep's
    // writes.
    c_.alerts = alerts_;
    c_.devices = devices_;
    c_.clock = clock_;
    // The sweep announces several alerts at once, on any of the context's threads.
    c_.fan_out = [this](Notification n) -> awaitable<void> {
      std::lock_guard lock(sent_mu_);
      sent_.push_back(std::move(n));
      co_return;
    };
  }

  template <class F>
  void run(F&& f) {
    db::testing::run(io_, std::forward<F>(f));
  }
  // Builds and stores a critical alert first seen `at` seconds after kT0; negative values put it
  // before.
  Alert alert(int n, Uuid device, std::string name, int at) {
    Alert a;
    a.id = id(n);
    a.device_id = device;
    a.device_ip = device == up_ ? "10.0.0.1" : "10.0.0.2";
    a.name = std::move(name);
    a.level = alerts::AlertLevel::Critical;
    a.message = "m";
    a.first_seen = a.last_seen = kT0 + seconds(at);
    run([&]() -> db::awaitable<void> { co_await sql_->upsert_alert(a); });
    return a;
  }
  // Stores the alert again as cleared, which takes it out of the next tick's listing and so out of
  // the possible causes.
  void clear(Alert a) {
    a.state = alerts::AlertState::Cleared;
    a.cleared_at = a.last_seen;
    run([&]() -> db::awaitable<void> { co_await sql_->upsert_alert(a); });
  }
  std::uint64_t tick() {
    std::uint64_t updated = 0;
    run([&]() -> db::awaitable<void> { updated = co_await group_alert_sweep_tick(c_); });
    return updated;
  }
  // The cause of each alert, by id number ("-" for none).
  std::string causes(std::initializer_list<int> ids) {
    // Each entry ends in a space, hence "1 1 - " in the expectations. The alerts must exist, as
    // the lookup is not checked.
    std::string out;
    run([&]() -> db::awaitable<void> {
      for (int n : ids) {
        auto a = co_await sql_->get_alert(id(n));
        out += a->suppressed_by_alert_id ? std::to_string(a->suppressed_by_alert_id->data[0]) : std::string("-");
        out += " ";
      }
    });
    return out;
  }

  boost::asio::io_context io_;
  db::testing::TempDir tmp_;
  db::Database db_{nullptr};
  alerts::AlertStoreHandle sql_;
  std::shared_ptr<SuppressionStore> alerts_;
  std::shared_ptr<devices::SqlDeviceStore> devices_;
  Uuid up_{}, down_{};
  std::shared_ptr<MemoryTopologyRules> topology_rules_ = std::make_shared<MemoryTopologyRules>();
  std::shared_ptr<MemoryTopology> topology_ = std::make_shared<MemoryTopology>();
  std::shared_ptr<MemoryGroupRules> group_rules_ = std::make_shared<MemoryGroupRules>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  SweepContext c_;
  std::mutex sent_mu_;
  std::vector<Notification> sent_;
};

// Takes two alerts through suppression, a change of cause and release, with one tick for each
// step.
TEST_F(SweepTest, SuppressMoveAndReleaseWithTheHeldAnnouncement) {
  const auto cause = alert(1, up_, "device_down", 0);
  const auto later_cause = alert(2, up_, "device_down", 5);
  alert(10, down_, "if_down", 10);
  alert(11, down_, "cpu", 20);
  alert(12, down_, "early", -5);  // first seen before any cause: never suppressed

  logging::Capture capture;
  // Alerts 10 and 11 have two possible causes, seen at 0 and 5 s, and the earlier one wins. Alert
  // 12 came at -5 s, before both, and the causes themselves have no device above them, so two
  // changes remain.
  EXPECT_EQ(tick(), 2u);
  EXPECT_EQ(causes({10, 11, 12}), "1 1 - ");
  EXPECT_TRUE(sent_.empty()) << "suppressing announces nothing";
  auto done = capture.find("group-alert sweep: tick complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("updated"), std::optional<std::string>("2"));

  // Nothing changed: nothing written, nothing logged.
  capture.clear();
  EXPECT_EQ(tick(), 0u);
  for (const auto& e : capture.events()) EXPECT_NE(e.target, kGroupAlertTarget) << e.message;

  // The first cause clears: both move to the other cause, silently.
  clear(cause);
  // With alert 1 gone, the search finds alert 2, also earlier than both effects. That is a change
  // from one cause to another, so two writes and no notification.
  EXPECT_EQ(tick(), 2u);
  EXPECT_EQ(causes({10, 11}), "2 2 ");
  EXPECT_TRUE(sent_.empty());

  // The last cause clears: both are released and announced as activated, with the profile of
  // their device, and the record as it was listed (naming its old cause).
  clear(later_cause);
  EXPECT_EQ(tick(), 2u);
  EXPECT_EQ(causes({10, 11}), "- - ");
  ASSERT_EQ(sent_.size(), 2u);
  for (const auto& n : sent_) {
    EXPECT_EQ(n.trigger, NotificationTrigger::Activated);
    EXPECT_EQ(n.profile, std::optional<std::string>("access"));
    // The notification carries the alert as it was before the write, so it names alert 2 although
    // the store no longer does.
    EXPECT_EQ(n.alert.suppressed_by_alert_id, id(2));
    EXPECT_EQ(n.now, kT0 + seconds(100));
  }
}

TEST_F(SweepTest, DisablingTheRuleReleasesAndFailedWritesAreCountedOut) {
  alert(1, up_, "device_down", 0);
  for (int n = 10; n < 15; ++n) alert(n, down_, "if_down", n);
  EXPECT_EQ(tick(), 5u);

  // The sweep rebuilds the snapshot at every tick whatever its age, so the change takes effect
  // without moving a clock.
  group_rules_->rules[0].enabled = false;
  alerts_->refuse = {id(11), id(13)};
  logging::Capture capture;
  // All five alerts are to be released. The writes for 11 and 13 are refused, which leaves three
  // counted and three announced; the other two keep cause 1.
  EXPECT_EQ(tick(), 3u);
  EXPECT_EQ(causes({10, 11, 12, 13, 14}), "- 1 - 1 - ");
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(capture.find("group-alert sweep: failed to persist a suppression change").size(), 2u);
  EXPECT_EQ(capture.find("group-alert sweep: tick complete").at(0).field("updated"), std::optional<std::string>("3"));

  // Every write failing: no completion line.
  alerts_->refuse = {id(11), id(13)};
  capture.clear();
  // Only 11 and 13 still differ from what is wanted. They are tried again, refused again, and the
  // count stays at 0.
  EXPECT_EQ(tick(), 0u);
  EXPECT_EQ(capture.find("group-alert sweep: failed to persist a suppression change").size(), 2u);
  EXPECT_TRUE(capture.find("group-alert sweep: tick complete").empty());

  // Unreadable rules skip the tick.
  group_rules_->fail = true;
  capture.clear();
  EXPECT_EQ(tick(), 0u);
  EXPECT_EQ(capture.find("group-alert sweep: failed to refresh correlation snapshot, skipping this tick").size(), 1u);
}

TEST_F(SweepTest, ThePeriodIsReadBeforeEveryWait) {
  alert(1, up_, "device_down", 0);
  alert(10, down_, "if_down", 10);
  clock_->cycles = 2;
  // The period changes during the first wait; the second wait uses it (0 counts as 1 s).
  clock_->on_sleep = [this]() -> awaitable<void> {
    // Changes the settings during the first sleep only; later sleeps pass straight through.
    if (clock_->sleeps.size() != 1) co_return;
    auto doc = co_await c_.settings->poll_intervals();
    doc.group_alert_sweep_secs = 0;
    co_await c_.settings->set_poll_intervals(doc);
  };
  run([&]() -> db::awaitable<void> { co_await run_group_alert_sweep(c_, {}); });
  // The first wait was fixed at 30 s before the change. The second and third read 0, raised to 1
  // s; the third reports the stop, so no tick follows it.
  EXPECT_EQ(clock_->sleeps, (std::vector<milliseconds>{seconds(30), seconds(1), seconds(1)}));
  EXPECT_EQ(causes({10}), "1 ");
}

}  // namespace group_sweep_test
}  // namespace corvantis::alerting
