/*
 * Runs the device reader against a temporary SQLite database with the migrations applied. The
 * single test registers a device, then alternates writes with reads and checks that each read
 * reflects the last write. A fake rule factory records the values it is given, and captured log
 * records give the number of statements a read takes.
 */
#include "alerting/device_reader.hpp"

#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::alerting {
namespace device_reader_test {

// Counts the captured log records of executed statements, which works here because the pool is
// opened with log_statements on.
std::size_t statements(const logging::Capture& capture) { return capture.find("executed statement").size(); }

// What an evaluation reads is what was written just before it, device state and metric rows
// alike, in one statement when both tables live in one database.
TEST(AlertDeviceReader, ReadsWhatWasJustWrittenInOneStatement) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  profiles::ProfileFile profile;
  profile.profile.name = "router";
  profile.metrics.poll = {{"up", std::string("1.3.6.1.2.1.1.3.0")}, {"cpu", std::string("1.3.6.1.4.1.9.1")}};
  const auto set = profiles::build_profile_set({profile});
  std::map<std::string, MetricValue> seen_values;
  // The factory keeps the value map for the checks below. The evaluator it returns does nothing,
  // because the test does not run it.
  RuleEvaluatorFactory rules = [&](profiles::ProfileHandle p, std::map<std::string, MetricValue> values) {
    EXPECT_EQ(p->profile.name, "router");
    seen_values = std::move(values);
    return RuleEvaluator([](const TransitionContext&, AlertStateStore&, const DeviceEvaluation&) -> awaitable<void> {
      co_return;
    });
  };
  db::testing::run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o = db::testing::quiet(2);
    o.log_statements = true;
    auto database = co_await db::connect("sqlite:" + (tmp.path / "t.db").string(), o);
    co_await migration::run_pending(database);
    auto metrics = devices::SqlMetricStore::create(database);
    auto store = std::make_shared<devices::SqlDeviceStore>(database, metrics, nullptr);
    const auto read = make_device_reader(store, metrics, set, rules);
    const Uuid id = (co_await store->register_ip("10.0.0.9")).device_id;
    (void)co_await store->apply_profile(id, "router", "v1");

    auto read_once = [&]() -> db::awaitable<std::optional<DeviceReading>> {
      // The capture begins after the preceding writes and ends with this lambda, so the count
      // covers the read alone.
      logging::Capture capture;
      auto reading = co_await read(id);
      EXPECT_EQ(statements(capture), 1u);
      co_return reading;
    };
    auto first = co_await read_once();
    CORVANTIS_CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->evaluation.device.ip, "10.0.0.9");
    EXPECT_EQ(first->evaluation.device.ping_ok, std::nullopt);
    EXPECT_TRUE(first->evaluation.has_profile);
    // The profile is applied but no poll has been recorded yet, so no metric has a value to pass
    // on.
    EXPECT_TRUE(seen_values.empty());

    co_await store->record_reachability(id, false, true, 100.0);
    devices::OutcomeMap outcomes;
    outcomes.emplace("up", MetricValue{std::int64_t{42}});
    // A failed poll leaves cpu without a usable value, so up = 42 is the whole map expected below.
    outcomes.emplace("cpu", devices::PollFailure{"timeout"});
    co_await metrics->record_poll(id, std::move(outcomes));
    auto second = co_await read_once();
    CORVANTIS_CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->evaluation.device.ping_ok, std::optional<bool>(false));
    EXPECT_EQ(second->evaluation.device.snmp_ok, std::optional<bool>(true));
    // Only metrics holding a value reach the rules.
    EXPECT_EQ(seen_values, (std::map<std::string, MetricValue>{{"up", MetricValue{std::int64_t{42}}}}));

    const std::vector<std::string> none;
    // Keeping no names drops the metrics, and the next read replaces the recorded map holding up =
    // 42 with an empty one.
    co_await metrics->retain_metrics(id, none);
    (void)co_await read_once();
    EXPECT_TRUE(seen_values.empty());
    co_await store->remove(id);
    // Calls the reader directly, so the statement count is not checked for a removed device.
    EXPECT_FALSE((co_await read(id)).has_value());
  });
}

}  // namespace device_reader_test
}  // namespace corvantis::alerting
