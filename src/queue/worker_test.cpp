// Worker pools against a real store: outcomes recorded, faults in handlers contained, stale
// leases reclaimed.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <stdexcept>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/worker.hpp"

namespace corvantis::queue {
namespace {

using db::Backend;
using db::testing::run;

class WorkerPoolTest : public ::testing::TestWithParam<Backend> {};

json::Value numbered(int n) {
  json::Object o;
  o.insert_or_assign("n", json::Value(n));
  return json::Value(std::move(o));
}

// Handlers that fail with an error chain, with a foreign exception, or succeed: each outcome is
// recorded, and the one worker survives both faults to run every later job.
TEST_P(WorkerPoolTest, HandlerFaultsFailTheJobAndTheWorkerGoesOn) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    auto store = std::make_shared<SqlQueueStore>(db);
    auto registry = std::make_shared<WorkerStatusRegistry>();
    std::vector<std::int64_t> ids;
    for (int n = 0; n < 12; ++n) ids.push_back(*co_await store->enqueue(QueueKind::OperatorAction, numbered(n), std::nullopt));

    std::set<int> ran;
    JobHandler handler = [&](Job job) -> awaitable<void> {
      const int n = static_cast<int>(*job.payload.find("n")->as_i64());
      ran.insert(n);
      if (n == 1) throw Error(std::vector<std::string>{"outer context", "inner cause"});
      if (n == 2) throw std::runtime_error("escaped fault");
      co_return;
    };
    std::stop_source stop;
    bool pool_ended = false;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          worker_pool_run(QueueKind::OperatorAction, 1, std::chrono::milliseconds(10), store,
                                          registry, handler, stop.get_token()),
                          [&](std::exception_ptr) { pool_ended = true; });

    // Wait until all twelve ran (the deadline only bounds a broken run).
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3000 && ran.size() < 12; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(ran.size(), 12u);
    // Let the last outcome be written.
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(boost::asio::use_awaitable);

    auto outer = co_await store->get_job(ids[1]);
    EXPECT_EQ(outer->state, JobState::Failed);
    EXPECT_EQ(outer->last_error, std::string("outer context"));
    auto escaped = co_await store->get_job(ids[2]);
    EXPECT_EQ(escaped->state, JobState::Failed);
    EXPECT_EQ(escaped->last_error, std::string("escaped fault"));
    auto done = co_await store->get_job(ids[11]);
    EXPECT_EQ(done->state, JobState::Done);

    auto views = registry->snapshot();
    EXPECT_EQ(views.size(), 1u);
    if (!views.empty()) {
      EXPECT_EQ(views[0].worker_id, std::string("operator_action-0"));
      EXPECT_FALSE(views[0].current_job_summary.has_value());
    }

    // A stop request ends the pool; nothing of it may outlive the database and the test.
    stop.request_stop();
    for (int i = 0; i < 500 && !pool_ended; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(pool_ended);
    if (!pool_ended) io.stop();
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, WorkerPoolTest, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace
}  // namespace corvantis::queue
