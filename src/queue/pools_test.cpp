// The worker side from the configuration: pool sizes and intervals per kind, the reclaim
// section's bounds, and every pool started in order against a real store, then stopped with
// nothing left running.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>

#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "queue/pools.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::queue {
namespace pools_test {

using namespace std::chrono_literals;
using db::Backend;
using db::testing::run;

PoolPlan plan(QueueKind kind, std::uint64_t workers, std::chrono::milliseconds poll) {
  PoolPlan p;
  p.kind = kind;
  p.workers = workers;
  p.poll_interval = poll;
  return p;
}

TEST(PlanWorkerPools, DefaultsInStartOrderWithOneFixedOperatorActionWorker) {
  const auto defaults = bootstrap::Config::defaults();
  const std::vector<PoolPlan> expected = {
      plan(QueueKind::Discovery, 4, 500ms),        plan(QueueKind::SnmpPoll, 8, 500ms),
      plan(QueueKind::Dedup, 4, 500ms),            plan(QueueKind::ProfileApply, 4, 500ms),
      plan(QueueKind::MetricPoll, 8, 1000ms),      plan(QueueKind::OperatorAction, 1, 250ms),
      plan(QueueKind::ReachabilityPoll, 8, 500ms), plan(QueueKind::ServiceCheckPoll, 8, 500ms),
      plan(QueueKind::AlertEval, 4, 500ms),        plan(QueueKind::NotificationDispatch, 8, 500ms),
      plan(QueueKind::TopologyRecompute, 8, 500ms),
  };
  EXPECT_EQ(plan_worker_pools(defaults.concurrency, defaults.worker_poll_interval), expected);

  // Configured keys apply to their own kind only; nothing moves the operator-action pool, and
  // intervals too long for a millisecond count saturate instead of wrapping.
  auto c = defaults;
  c.concurrency.discovery = 0;
  c.concurrency.alert_eval = 17;
  c.worker_poll_interval.alert_eval_ms = 0;
  c.worker_poll_interval.dedup_ms = ~0ull;
  const auto plans = plan_worker_pools(c.concurrency, c.worker_poll_interval);
  EXPECT_EQ(plans[0], plan(QueueKind::Discovery, 0, 500ms));
  EXPECT_EQ(plans[2], plan(QueueKind::Dedup, 4, std::chrono::milliseconds::max()));
  EXPECT_EQ(plans[5], plan(QueueKind::OperatorAction, 1, 250ms));
  EXPECT_EQ(plans[8], plan(QueueKind::AlertEval, 17, 0ms));
}

TEST(PlanReclaim, RefusesThresholdsBeyondTheSpan) {
  bootstrap::ReclaimConfig r;
  auto p = plan_reclaim(r);
  EXPECT_EQ(p.stale_after, 300s);
  EXPECT_EQ(p.check_interval, 30s);

  r.stale_after_secs = kMaxStaleAfterSecs;
  r.check_interval_secs = ~0ull;
  p = plan_reclaim(r);
  EXPECT_EQ(p.stale_after.count(), 9223372036854775LL);
  EXPECT_EQ(p.check_interval, std::chrono::steady_clock::duration::max());

  r.stale_after_secs = kMaxStaleAfterSecs + 1;
  try {
    plan_reclaim(r);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reclaim.stale_after_secs = 9223372036854776 is out of range (at most 9223372036854775 seconds)");
  }
}

class WorkerSideTest : public ::testing::TestWithParam<Backend> {};

json::Value numbered(int n) {
  json::Object o;
  o.insert_or_assign("n", json::Value(n));
  return json::Value(std::move(o));
}

awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

struct Ran {
  std::mutex mu;
  std::map<QueueKind, std::vector<std::int64_t>> by_kind;
  std::size_t total = 0;
};

awaitable<void> record(Ran& ran, Job job) {
  std::lock_guard lock(ran.mu);
  ran.by_kind[job.queue].push_back(job.id);
  ++ran.total;
  co_return;
}

// Every pool starts in order with its configured size (none for a count of 0), each kind's job
// reaches its own handler, a lease left by a vanished worker is reclaimed and run, and a stop
// request ends every task before the database and the executor go away.
TEST_P(WorkerSideTest, StartsPoolsInOrderRunsEveryKindAndStopsCleanly) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  logging::Capture logs;
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    auto store = std::make_shared<SqlQueueStore>(db);
    auto registry = std::make_shared<WorkerStatusRegistry>();

    // One worker polling every 20 ms per kind, but two for discovery and none for topology.
    auto config = bootstrap::Config::defaults();
    config.concurrency.discovery = 2;
    config.concurrency.topology_recompute = 0;
    config.concurrency.snmp_poll = config.concurrency.dedup = config.concurrency.profile_apply = 1;
    config.concurrency.metric_poll = config.concurrency.alert_eval = config.concurrency.reachability_poll = 1;
    config.concurrency.service_check_poll = config.concurrency.notification_dispatch = 1;
    auto& poll = config.worker_poll_interval;
    poll.discovery_ms = poll.snmp_poll_ms = poll.dedup_ms = poll.profile_apply_ms = poll.metric_poll_ms = 20;
    poll.alert_eval_ms = poll.reachability_poll_ms = poll.service_check_poll_ms = 20;
    poll.notification_dispatch_ms = poll.topology_recompute_ms = 20;
    config.reclaim.stale_after_secs = 600;
    config.reclaim.check_interval_secs = 1;

    // A lease of a worker that vanished an hour ago, then one job of every kind. Only the
    // vanished worker's lease is past the threshold, however slowly the live workers run.
    auto ghost = *co_await store->enqueue(QueueKind::AlertEval, numbered(-1), std::nullopt);
    auto claimed = co_await store->claim(QueueKind::AlertEval, "ghost-0", 8);
    EXPECT_EQ(claimed.size(), 1u);
    db::Statement backdate("UPDATE jobs SET locked_at = ? WHERE id = ?");
    backdate.bind(std::chrono::system_clock::now() - std::chrono::hours(1)).bind(ghost);
    co_await db.execute(std::move(backdate));
    std::map<QueueKind, std::int64_t> ids;
    for (auto kind : kAllQueueKinds) {
      ids[kind] = *co_await store->enqueue(kind, numbered(static_cast<int>(kind)), std::nullopt);
    }

    auto ran = std::make_shared<Ran>();
    JobHandlers handlers;
    for (auto kind : kAllQueueKinds) handlers.bind(kind, ran, record);

    TaskGroup tasks(co_await boost::asio::this_coro::executor);
    std::stop_source stop;
    start_reclaim(tasks, store, config.reclaim, stop.get_token());
    start_worker_pools(tasks, config, store, registry, handlers, stop.get_token());

    // Ten kinds run at once; the ghost's job once the first reclaim pass has run (bounded wait).
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(ran->mu);
        if (ran->total >= 11) break;
      }
      co_await pause_for(10ms);
    }
    {
      std::lock_guard lock(ran->mu);
      for (auto kind : kAllQueueKinds) {
        std::vector<std::int64_t> expected;
        if (kind == QueueKind::AlertEval) expected = {ghost, ids[kind]};
        if (kind != QueueKind::TopologyRecompute && kind != QueueKind::AlertEval) expected = {ids[kind]};
        auto got = ran->by_kind[kind];
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << as_str(kind);
      }
    }
    auto untouched = co_await store->get_job(ids[QueueKind::TopologyRecompute]);
    EXPECT_EQ(untouched->state, JobState::Pending);

    std::vector<std::pair<std::string, std::string>> started;
    for (const auto& e : logs.find("worker pool started")) {
      EXPECT_EQ(e.target, "corvantis_queue::worker");
      started.emplace_back(*e.field("queue"), *e.field("concurrency"));
    }
    const std::vector<std::pair<std::string, std::string>> order = {
        {"discovery", "2"},         {"snmp_poll", "1"},          {"dedup", "1"},
        {"profile_apply", "1"},     {"metric_poll", "1"},        {"operator_action", "1"},
        {"reachability_poll", "1"}, {"service_check_poll", "1"}, {"alert_eval", "1"},
        {"notification_dispatch", "1"}, {"topology_recompute", "0"},
    };
    EXPECT_EQ(started, order);
    const auto reclaimed = logs.find("reclaimed stale jobs");
    EXPECT_FALSE(reclaimed.empty());
    if (!reclaimed.empty()) {
      EXPECT_EQ(reclaimed.front().field("count"), std::optional<std::string>("1"));
    }

    std::set<std::string> workers;
    for (const auto& v : registry->snapshot()) workers.insert(v.worker_id);
    const std::set<std::string> expected_workers = {
        "discovery-0",       "discovery-1",       "snmp_poll-0",          "dedup-0",
        "profile_apply-0",   "metric_poll-0",     "operator_action-0",    "reachability_poll-0",
        "service_check_poll-0", "alert_eval-0",   "notification_dispatch-0"};
    EXPECT_EQ(workers, expected_workers);

    EXPECT_GT(tasks.running(), 0u);
    stop.request_stop();
    co_await tasks.join();
    EXPECT_EQ(tasks.running(), 0u);
  });
}

TEST(StartWorkerPools, AKindWithoutAHandlerGetsNoPool) {
  boost::asio::io_context io;
  TaskGroup tasks(io.get_executor());
  JobHandlers handlers;
  for (auto kind : kAllQueueKinds) {
    if (kind != QueueKind::NotificationDispatch && kind != QueueKind::OperatorAction) {
      handlers.set(kind, [](Job) -> awaitable<void> { co_return; });
    }
  }
  // No workers anywhere, so the pools need no store: each logs its start and ends.
  auto config = bootstrap::Config::defaults();
  config.concurrency = bootstrap::ConcurrencyConfig{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto registry = std::make_shared<WorkerStatusRegistry>();
  logging::Capture logs;
  start_worker_pools(tasks, config, nullptr, registry, handlers, {});
  io.run();
  EXPECT_EQ(tasks.running(), 0u);
  std::vector<std::string> started;
  for (const auto& e : logs.find("worker pool started")) started.push_back(*e.field("queue"));
  const std::vector<std::string> expected = {"discovery",         "snmp_poll",          "dedup",
                                             "profile_apply",     "metric_poll",        "reachability_poll",
                                             "service_check_poll", "alert_eval",        "topology_recompute"};
  EXPECT_EQ(started, expected);
  EXPECT_TRUE(registry->snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, WorkerSideTest, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace pools_test
}  // namespace corvantis::queue
