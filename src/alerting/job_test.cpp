/*
 * Drives run_alert_eval_job through its outcomes in one test: unreadable payload, maintenance,
 * unreadable windows, missing device and failing device read. The device reader, window store and
 * rule evaluator are fakes that the test controls, while alerts go to a SQLite store. The
 * condition state and the counters carry over from run to run, so the order of the steps matters.
 */
#include "alerting/job.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "db/test_support.hpp"
#include "migration/test_support.hpp"

namespace corvantis::alerting {
namespace job_test {

using std::chrono::seconds;

const Uuid kDev = boost::uuids::string_generator()(std::string("aaaaaaaa-0000-4000-8000-000000000001"));
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));

// Serves the windows the test sets, or throws when `fail` is set. The job only lists windows, so
// the other operations do nothing.
class Windows final : public config_store::MaintenanceWindowStore {
 public:
  std::vector<config_store::MaintenanceWindow> windows;
  bool fail = false;
  db::awaitable<std::vector<config_store::MaintenanceWindow>> list() override {
    if (fail) throw Error("windows unreadable");
    co_return windows;
  }
  db::awaitable<std::optional<config_store::MaintenanceWindow>> get(Uuid) override { co_return std::nullopt; }
  db::awaitable<void> save(config_store::MaintenanceWindow) override { co_return; }
  db::awaitable<void> remove(Uuid) override { co_return; }
};

queue::Job job_for(std::string payload) {
  queue::Job j;
  j.queue = QueueKind::AlertEval;
  j.payload = json::parse(payload).value();
  return j;
}

TEST(AlertEvalJob, ReadsTheDeviceOnceAndHonoursMaintenance) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  auto state = std::make_shared<AlertStateStore>();
  auto windows = std::make_shared<Windows>();
  AlertEvalContext c;
  int reads = 0, rule_runs = 0;
  // True: the device exists; false: the reader answers none; empty: the reader throws.
  std::optional<bool> device_exists = true;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await migration::testing::connect_migrated_sqlite(tmp.path / "t.db");
    c.transition.alerts = alerts::SqlAlertStore::create(database);
  });
  c.transition.correlator = std::make_shared<NoGroupCorrelation>();
  c.transition.write_cache = std::make_shared<AlertWriteCache>();
  c.transition.fan_out = no_fan_out();
  c.transition.state = state;
  // The same object as the transition's state, so both work on the same records.
  c.state = state;
  c.maintenance_windows = windows;
  c.read_device = [&](Uuid id) -> awaitable<std::optional<DeviceReading>> {
    ++reads;
    if (!device_exists) throw Error("device store down");
    if (!*device_exists) co_return std::nullopt;
    DeviceReading r;
    r.evaluation.device.id = id;
    r.evaluation.device.ip = "10.0.0.1";
    // The failed ping is what makes the built-in device_down alert active.
    r.evaluation.device.ping_ok = false;
    r.evaluation.has_profile = true;
    r.evaluation.now = kT0;
    r.evaluate_rules = [&](const TransitionContext&, AlertStateStore&, const DeviceEvaluation&) -> awaitable<void> {
      ++rule_runs;
      co_return;
    };
    co_return r;
  };
  // Answers the job's error text, or none when the job succeeded.
  auto run_job = [&](std::string payload) -> std::optional<std::string> {
    try {
      // The job is named first: g++ 12 loses a temporary of a co_await expression that an
      // exception leaves.
      db::testing::run(io, [&]() -> db::awaitable<void> {
        auto job = job_for(payload);
        co_await run_alert_eval_job(c, std::move(job));
      });
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  const std::string payload = R"({"device_id":"aaaaaaaa-0000-4000-8000-000000000001"})";

  // The payload has no device_id and is rejected before the device is read, so `reads` stays 0.
  EXPECT_TRUE(run_job(R"({"device":1})").has_value()) << "a payload that does not read fails the job";
  EXPECT_EQ(reads, 0);

  // An enabled window covering the device, holding now: nothing is evaluated.
  config_store::MaintenanceWindow w;
  w.enabled = true;
  w.starts_at = kT0 - seconds(10);
  // The window ends exactly at the evaluation's time and still covers it: the end is inclusive.
  w.ends_at = kT0;
  w.device_ids = {kDev};
  windows->windows = {w};
  EXPECT_EQ(run_job(payload), std::nullopt);
  EXPECT_TRUE(state->snapshot().empty());
  EXPECT_EQ(rule_runs, 0);

  // The windows cannot be read: evaluation proceeds without suppression.
  windows->fail = true;
  // The covering window is still set, so only the failed read lets the evaluation go on.
  EXPECT_EQ(run_job(payload), std::nullopt);
  ASSERT_EQ(state->snapshot().size(), 1u);
  EXPECT_EQ(state->snapshot()[0].name, "system.device_down");
  EXPECT_EQ(rule_runs, 1);

  device_exists = false;
  EXPECT_EQ(run_job(payload), std::nullopt) << "no device: success, nothing done";
  device_exists = std::nullopt;
  EXPECT_EQ(run_job(payload), "device store down");
  // Still 1 from the run with unreadable windows: both later runs ended before the rules.
  EXPECT_EQ(rule_runs, 1);
}

}  // namespace job_test
}  // namespace corvantis::alerting
