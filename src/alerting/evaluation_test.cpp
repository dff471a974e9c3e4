/*
 * Drives whole evaluation jobs through the real condition state, the transition and a migrated
 * SQLite alert store, with notifications collected in memory. Each test builds a job with the
 * fixture, runs it, and then looks at the active alerts and at what was sent. Alerts that should
 * exist beforehand are seeded, and job times are offsets from a fixed instant, so outcomes do not
 * depend on the wall clock. The last test checks the level words alone.
 */
#include "alerting/evaluation.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "db/test_support.hpp"
#include "migration/test_support.hpp"

namespace corvantis::alerting {
namespace evaluation_test {

using std::chrono::seconds;

const Uuid kDev = boost::uuids::string_generator()(std::string("aaaaaaaa-0000-4000-8000-000000000001"));
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));

class DeviceAlertsTest : public ::testing::Test {
 protected:
  // The store must be created before the context is filled, since the context takes a copy of its
  // handle. The context also shares state_, the same object run_job passes to the evaluation, so
  // both work on one set of active alerts.
  void SetUp() override {
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      auto database = co_await migration::testing::connect_migrated_sqlite(tmp_.path / "t.db");
      store_ = alerts::SqlAlertStore::create(database);
    });
    c_.alerts = store_;
    c_.correlator = std::make_shared<NoGroupCorrelation>();
    c_.write_cache = std::make_shared<AlertWriteCache>();
    c_.state = state_;
    // Stands in for delivery: notifications are kept in the order they are sent, so sent_.back()
    // is the latest one.
    c_.fan_out = [this](Notification n) -> awaitable<void> {
      sent_.push_back(std::move(n));
      co_return;
    };
  }

  void run_job(const DeviceEvaluation& job) {
    db::testing::run(io_, [&]() -> db::awaitable<void> { co_await evaluate_device_alerts(c_, *state_, job); });
  }

  // The job has a profile but no rules and no stale metrics, so a test that needs these adds them
  // itself. An empty ping or snmp means not measured.
  DeviceEvaluation job(std::optional<bool> ping, std::optional<bool> snmp, int at) {
    DeviceEvaluation j;
    j.device.id = kDev;
    j.device.ip = "10.0.0.1";
    j.device.profile = "edge";
    j.device.ping_ok = ping;
    j.device.snmp_ok = snmp;
    j.has_profile = true;
    j.now = kT0 + seconds(at);
    return j;
  }

  // "name/row_key" of the active alerts, sorted.
  std::vector<std::string> active() const {
    std::vector<std::string> out;
    // A dash stands for a missing row key, as in "system.device_down/-". Sorting makes the
    // comparisons independent of the order in which the state lists its alerts.
    for (const auto& a : state_->active_for_device(kDev)) out.push_back(a.name + "/" + a.row_key.value_or("-"));
    std::ranges::sort(out);
    return out;
  }

  // The alert goes into the condition state, where the evaluation finds it, and into the store as
  // well, so that both hold the same record when the transition clears it.
  void seed(std::string name, std::optional<std::string> row_key) {
    Alert a;
    // The counter sets the ids apart: the first seed gets 1 in its first byte, the second gets 2.
    // The cast to eight bits limits this to 255 distinct values per test.
    a.id.data[0] = static_cast<std::uint8_t>(++seeded_);
    a.device_id = kDev;
    a.device_ip = "10.0.0.1";
    a.name = std::move(name);
    a.row_key = std::move(row_key);
    a.message = "old";
    a.first_seen = a.last_seen = kT0;
    state_->restore(a);
    db::testing::run(io_, [&]() -> db::awaitable<void> { co_await store_->upsert_alert(a); });
  }

  boost::asio::io_context io_;
  db::testing::TempDir tmp_;
  alerts::AlertStoreHandle store_;
  std::shared_ptr<AlertStateStore> state_ = std::make_shared<AlertStateStore>();
  TransitionContext c_;
  std::vector<Notification> sent_;
  int seeded_ = 0;
};

TEST_F(DeviceAlertsTest, ReachabilityAlertsFollowTheDeviceAndIgnoreUnmeasuredValues) {
  run_job(job(std::nullopt, std::nullopt, 0));
  EXPECT_TRUE(active().empty());
  run_job(job(false, true, 1));
  EXPECT_EQ(active(), (std::vector<std::string>{"system.device_down/-"}));
  ASSERT_EQ(sent_.size(), 1u);
  // This refers to an element of sent_, and a later notification may reallocate the vector, so it
  // must not be used after the next run_job.
  const auto& down = sent_[0].alert;
  EXPECT_EQ(down.message, "Устройство не отвечает на ping");
  EXPECT_EQ(down.level, AlertLevel::Critical);
  EXPECT_EQ(json::to_text(*down.facts), R"({"metric":null,"system_alert":"system.device_down"})");
  run_job(job(std::nullopt, false, 2));  // ping unmeasured again: still active
  EXPECT_EQ(active(), (std::vector<std::string>{"system.device_down/-", "system.snmp_down/-"}));
  EXPECT_EQ(sent_.back().alert.message, "SNMP недоступен");
  run_job(job(true, true, 3));
  EXPECT_TRUE(active().empty());
  // Two activations, device down and SNMP down, plus the two clears of the last job. The job with
  // nothing measured sent nothing.
  EXPECT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_.back().trigger, NotificationTrigger::Cleared);
}

TEST_F(DeviceAlertsTest, StaleMetricsRaiseAndClearByName) {
  auto j = job(true, true, 0);
  j.stale_metrics = {"cpu", "mem"};
  run_job(j);
  EXPECT_EQ(active(), (std::vector<std::string>{"system.stale_metric/cpu", "system.stale_metric/mem"}));
  EXPECT_EQ(sent_.at(0).alert.message, "Метрика 'cpu' не обновляется вовремя");
  EXPECT_EQ(sent_.at(0).alert.level, AlertLevel::Warning);
  EXPECT_EQ(json::to_text(*sent_.at(0).alert.facts), R"({"metric":"cpu","system_alert":"system.stale_metric"})");

  j.stale_metrics = {"mem"};
  j.now += seconds(1);
  // Only cpu has left the list, so one alert clears. The mem alert is observed as stale again and
  // stays active.
  run_job(j);
  EXPECT_EQ(active(), (std::vector<std::string>{"system.stale_metric/mem"}));
  EXPECT_EQ(sent_.back().alert.message, "Метрика 'cpu' снова обновляется");
  EXPECT_EQ(sent_.back().trigger, NotificationTrigger::Cleared);

  // Without a profile every stale-metric alert clears, even one listed as stale.
  j.has_profile = false;
  // The list still holds mem, but without a profile the raising step is skipped and the clearing
  // step ignores the list.
  j.now += seconds(1);
  run_job(j);
  EXPECT_TRUE(active().empty());
}

TEST_F(DeviceAlertsTest, OrphanedAlertsClearUnlessTheirRuleStillFits) {
  seed("kept", std::nullopt);          // enabled single rule
  seed("disabled", std::string("r"));  // disabled rule: untouched whatever its shape
  seed("reshaped", std::nullopt);      // now a row rule: orphaned
  seed("rows", std::string("eth0"));   // row rule with a row key: kept
  seed("gone", std::nullopt);          // no rule any more
  // A built-in alert with no rule in the job. The unmeasured SNMP value does not clear it, and the
  // orphan pass must leave it alone too.
  seed(std::string(kSnmpDown), std::nullopt);
  auto j = job(std::nullopt, std::nullopt, 10);
  j.rules = {{"kept", true, false}, {"disabled", false, false}, {"reshaped", true, true}, {"rows", true, true},
             {"kept", false, true}};  // only the first rule of a name counts
  run_job(j);
  EXPECT_EQ(active(), (std::vector<std::string>{"disabled/r", "kept/-", "rows/eth0", "system.snmp_down/-"}));
  std::vector<std::string> cleared;
  for (const auto& n : sent_) {
    EXPECT_EQ(n.trigger, NotificationTrigger::Cleared);
    // The two orphans may be cleared in either order, so their messages are collected and sorted
    // before the comparison.
    cleared.push_back(n.alert.message);
  }
  std::ranges::sort(cleared);
  EXPECT_EQ(cleared, (std::vector<std::string>{"Правило 'gone' удалено из активного профиля",
                                               "Правило 'reshaped' удалено из активного профиля"}));
}

TEST(RuleLevel, OnlyTheExactLowerCaseWords) {
  EXPECT_EQ(rule_level("warning"), AlertLevel::Warning);
  EXPECT_EQ(rule_level("critical"), AlertLevel::Critical);
  EXPECT_EQ(rule_level("Critical"), AlertLevel::Info);
  EXPECT_EQ(rule_level(""), AlertLevel::Info);
}

}  // namespace evaluation_test
}  // namespace corvantis::alerting
