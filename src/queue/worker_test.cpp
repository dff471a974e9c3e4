// Worker pools against a real store: outcomes recorded, faults in handlers contained, idle
// workers asleep until a stop request ends them. Every run ends by stop-and-join.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <set>
#include <stdexcept>

#include "core/stop.hpp"
#include "core/task_group.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"
#include "queue/worker.hpp"

namespace corvantis::queue {
namespace worker_test {

using db::Backend;
using db::testing::run;
using namespace std::chrono_literals;

class WorkerPoolTest : public ::testing::TestWithParam<Backend> {};

json::Value numbered(int n) {
  json::Object o;
  o.insert_or_assign("n", json::Value(n));
  return json::Value(std::move(o));
}

// Joins `tasks`. A run that has not ended within a minute is a fault: it fails the test, and a
// stop request ends it so the test does not hang. `what` names the case in the failure.
awaitable<void> join_or_stop(TaskGroup& tasks, std::stop_source& stop, const char* what = "") {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = co_await (tasks.join() || sleep_unless_stopped(60s, std::stop_token()));
  if (ended.index() == 0) co_return;
  ADD_FAILURE() << "the pool did not end " << what;
  stop.request_stop();
  co_await tasks.join();
}

// The real store behind every call the workers make; a test overrides what it watches.
class Forwarding : public QueueConsumer {
 public:
  explicit Forwarding(std::shared_ptr<QueueStore> inner) : inner_(std::move(inner)) {}

  awaitable<std::vector<Job>> claim(QueueKind kind, std::string worker_id, std::int64_t limit) override {
    return inner_->claim(kind, std::move(worker_id), limit);
  }
  awaitable<void> complete(std::int64_t id) override { return inner_->complete(id); }
  awaitable<void> fail(std::int64_t id, std::string error) override { return inner_->fail(id, std::move(error)); }
  awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds s) override { return inner_->reclaim_stale(s); }
  awaitable<void> set_job_result(std::int64_t id, json::Value r) override {
    return inner_->set_job_result(id, std::move(r));
  }
  awaitable<void> wait_for_work(QueueKind kind, std::chrono::steady_clock::duration longest,
                                std::stop_token stop) override {
    return inner_->wait_for_work(kind, longest, std::move(stop));
  }
  void wake_idle(QueueKind kind) noexcept override { inner_->wake_idle(kind); }

 protected:
  std::shared_ptr<QueueStore> inner_;
};

// The real store, counting the claims answered; `all_claimed` is requested at the `expected`th.
class CountingClaims final : public Forwarding {
 public:
  CountingClaims(std::shared_ptr<QueueStore> inner, int expected) : Forwarding(std::move(inner)), expected_(expected) {}

  // Workers claim from several threads at once when the context is run by several.
  std::atomic<int> claims{0};
  std::stop_source all_claimed;

  awaitable<std::vector<Job>> claim(QueueKind kind, std::string worker_id, std::int64_t limit) override {
    std::vector<Job> jobs;
    std::exception_ptr failure;
    try {
      jobs = co_await inner_->claim(kind, std::move(worker_id), limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (++claims == expected_) all_claimed.request_stop();
    if (failure) std::rethrow_exception(failure);
    co_return jobs;
  }

 private:
  int expected_;
};

// The real store, holding the outcome of one job (its completion or its failure) until
// `release` is requested.
class HeldOutcome final : public Forwarding {
 public:
  HeldOutcome(std::shared_ptr<QueueStore> inner, std::int64_t held, std::stop_token release)
      : Forwarding(std::move(inner)), held_(held), release_(std::move(release)) {}

  awaitable<void> complete(std::int64_t id) override {
    if (id == held_) co_await wait_for_stop(release_);
    co_await inner_->complete(id);
  }
  awaitable<void> fail(std::int64_t id, std::string error) override {
    if (id == held_) co_await wait_for_stop(release_);
    co_await inner_->fail(id, std::move(error));
  }

 private:
  std::int64_t held_;
  std::stop_token release_;
};

// Handlers that fail with an error chain, with a foreign exception, before they hand back their
// awaitable, or succeed: each outcome is recorded, and the one worker survives every fault to
// run every later job.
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
    std::stop_source stop;
    auto body = [&](int n) -> awaitable<void> {
      // The last job asks the pool to stop: the batch in hand is still finished and recorded.
      if (ran.size() == 12) stop.request_stop();
      if (n == 1) throw Error(std::vector<std::string>{"outer context", "inner cause"});
      if (n == 2) throw std::runtime_error("escaped fault");
      co_return;
    };
    // Not a coroutine itself, as a handler that wraps or forwards may be: job 4 is refused
    // before any awaitable exists.
    JobHandler handler = [&](Job job) -> awaitable<void> {
      const int n = static_cast<int>(*job.payload.find("n")->as_i64());
      ran.insert(n);
      if (n == 4) throw Error("refused before awaiting");
      return body(n);
    };
    TaskGroup pool(co_await boost::asio::this_coro::executor);
    pool.spawn(worker_pool_run(QueueKind::OperatorAction, 1, std::chrono::milliseconds(10), store, registry,
                               handler, stop.get_token()));
    co_await join_or_stop(pool, stop);
    EXPECT_EQ(ran.size(), 12u);

    auto outer = co_await store->get_job(ids[1]);
    EXPECT_EQ(outer->state, JobState::Failed);
    EXPECT_EQ(outer->last_error, std::string("outer context"));
    auto escaped = co_await store->get_job(ids[2]);
    EXPECT_EQ(escaped->state, JobState::Failed);
    EXPECT_EQ(escaped->last_error, std::string("escaped fault"));
    auto refused = co_await store->get_job(ids[4]);
    EXPECT_EQ(refused->state, JobState::Failed);
    EXPECT_EQ(refused->last_error, std::string("refused before awaiting"));
    for (int n : {0, 3, 5, 10, 11}) {
      auto done = co_await store->get_job(ids[n]);
      EXPECT_EQ(done->state, JobState::Done) << n;
    }

    auto views = registry->snapshot();
    EXPECT_EQ(views.size(), 1u);
    if (!views.empty()) {
      EXPECT_EQ(views[0].worker_id, std::string("operator_action-0"));
      EXPECT_FALSE(views[0].current_job_summary.has_value());
    }
  });
}

// Idle workers with a long poll interval claim once, then sleep without polling the store; a
// stop request wakes and ends every one of them at once, with no further claim.
TEST_P(WorkerPoolTest, AStopRequestEndsSleepingWorkers) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    constexpr int kWorkers = 5;
    auto store = std::make_shared<CountingClaims>(std::make_shared<SqlQueueStore>(db), kWorkers);
    JobHandler handler = [](Job) -> awaitable<void> { co_return; };
    std::stop_source stop;
    TaskGroup pool(co_await boost::asio::this_coro::executor);
    pool.spawn(worker_pool_run(QueueKind::Discovery, kWorkers, std::chrono::hours(1), store,
                               std::make_shared<WorkerStatusRegistry>(), handler, stop.get_token()));
    co_await wait_for_stop(store->all_claimed.get_token());
    stop.request_stop();
    co_await join_or_stop(pool, stop);
    EXPECT_EQ(store->claims.load(), kWorkers);
  });
}

// Idle workers sleep out their poll interval only while nothing is written: a job enqueued
// through the same store wakes one of them, which runs it within the hour it would otherwise
// have slept. One enqueue wakes one worker: one claim more than the idle ones (two when a
// worker had not yet begun its wait, which then ends at once), never one per worker.
TEST_P(WorkerPoolTest, AJobEnqueuedThroughTheStoreWakesOneIdleWorker) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    constexpr int kWorkers = 3;
    auto inner = std::make_shared<SqlQueueStore>(db);
    auto store = std::make_shared<CountingClaims>(inner, kWorkers);
    std::stop_source ran;
    JobHandler handler = [&](Job) -> awaitable<void> {
      ran.request_stop();
      co_return;
    };
    std::stop_source stop;
    TaskGroup pool(co_await boost::asio::this_coro::executor);
    pool.spawn(worker_pool_run(QueueKind::Discovery, kWorkers, std::chrono::hours(1), store,
                               std::make_shared<WorkerStatusRegistry>(), handler, stop.get_token()));
    co_await wait_for_stop(store->all_claimed.get_token());
    // Lets the last worker to claim begin its wait.
    co_await sleep_unless_stopped(100ms, std::stop_token());
    co_await inner->enqueue(QueueKind::Discovery, numbered(1), std::nullopt);
    auto woke = co_await (wait_for_stop(ran.get_token()) || sleep_unless_stopped(60s, std::stop_token()));
    EXPECT_EQ(woke.index(), 0u) << "no idle worker ran the job";
    stop.request_stop();
    co_await join_or_stop(pool, stop);
    EXPECT_GE(store->claims.load(), kWorkers + 1);
    EXPECT_LE(store->claims.load(), kWorkers + 2);
  });
}

// A worker does not wait for a job's outcome to be written before it runs the next job of its
// batch: the first job's outcome is held until the second job's handler runs (a worker that
// waited would get there only once the pool is told to give up). Whether the first job succeeded
// or failed, both outcomes are written by the time the pool has ended, the last one's included.
TEST_P(WorkerPoolTest, TheNextJobRunsWhileTheLastOutcomeIsWritten) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    auto inner = std::make_shared<SqlQueueStore>(db);
    for (const bool first_fails : {false, true}) {
      // Not SCOPED_TRACE: gtest keeps traces per thread, and this frame resumes on any of them.
      const char* const what = first_fails ? "the first job fails" : "the first job succeeds";
      co_await inner->clear_jobs(QueueKind::OperatorAction, std::nullopt);
      const auto first = *co_await inner->enqueue(QueueKind::OperatorAction, numbered(0), std::nullopt);
      const auto second = *co_await inner->enqueue(QueueKind::OperatorAction, numbered(1), std::nullopt);
      // The stop request releases the held outcome too, so a worker that waited for it ends
      // (and fails the test) once join_or_stop gives up on it.
      std::stop_source stop;
      auto store = std::make_shared<HeldOutcome>(inner, first, stop.get_token());
      JobHandler handler = [&](Job job) -> awaitable<void> {
        if (job.id == first) {
          if (first_fails) throw Error("first job failed");
          co_return;
        }
        stop.request_stop();
        co_return;
      };
      TaskGroup pool(co_await boost::asio::this_coro::executor);
      pool.spawn(worker_pool_run(QueueKind::OperatorAction, 1, std::chrono::milliseconds(10), store,
                                 std::make_shared<WorkerStatusRegistry>(), handler, stop.get_token()));
      co_await join_or_stop(pool, stop, what);
      auto a = co_await inner->get_job(first);
      EXPECT_EQ(a->state, first_fails ? JobState::Failed : JobState::Done) << what;
      auto b = co_await inner->get_job(second);
      EXPECT_EQ(b->state, JobState::Done) << what;
    }
  });
}

// A full batch's successor is claimed while the batch runs: the first job's handler sees the
// second claim answered before it ends (a worker that claimed only between batches would make
// it wait out its ten seconds). A stop requested then still runs the batch claimed ahead, so no
// job is left leased, and no third claim follows.
TEST_P(WorkerPoolTest, AFullBatchsSuccessorIsClaimedWhileItRuns) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    auto inner = std::make_shared<SqlQueueStore>(db);
    constexpr int kJobs = 2 * static_cast<int>(kClaimBatch);
    for (int i = 0; i < kJobs; ++i) co_await inner->enqueue(QueueKind::Discovery, numbered(i), std::nullopt);
    auto store = std::make_shared<CountingClaims>(inner, 2);
    std::stop_source stop;
    std::atomic<int> handled{0};
    std::atomic<bool> seen_ahead{false};
    JobHandler handler = [&](Job) -> awaitable<void> {
      if (handled++ == 0) {
        co_await sleep_unless_stopped(10s, store->all_claimed.get_token());
        seen_ahead = store->claims.load() == 2;
        stop.request_stop();
      }
      co_return;
    };
    TaskGroup pool(co_await boost::asio::this_coro::executor);
    pool.spawn(worker_pool_run(QueueKind::Discovery, 1, std::chrono::milliseconds(10), store,
                               std::make_shared<WorkerStatusRegistry>(), handler, stop.get_token()));
    co_await join_or_stop(pool, stop);
    EXPECT_TRUE(seen_ahead.load());
    EXPECT_EQ(handled.load(), kJobs);
    EXPECT_EQ(store->claims.load(), 2);
    const auto stats = co_await inner->queue_stats(QueueKind::Discovery);
    EXPECT_EQ(stats.pending, 0u);
    EXPECT_EQ(stats.in_progress, 0u);
  });
}

// The real store, counting the completions the workers send themselves.
class CountingCompletions final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  std::atomic<int> completions{0};
  awaitable<void> complete(std::int64_t id) override {
    ++completions;
    return inner_->complete(id);
  }
};

// A handler that closes its job hands the write over: the worker runs its next job while the
// first job's unit is held at the writer (a worker that waited would get there only once the pool
// is told to give up), sends no completion of its own, and ends only once the held unit has
// committed. Every job ends completed with its follow-up queued, in one unit each.
TEST_P(WorkerPoolTest, AClosedJobFreesItsWorkerWhileItsWriteCommits) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    auto inner = std::make_shared<SqlQueueStore>(db);
    std::vector<std::int64_t> ids;
    for (int n = 0; n < 3; ++n) ids.push_back(*co_await inner->enqueue(QueueKind::MetricPoll, numbered(n), std::nullopt));
    auto store = std::make_shared<CountingCompletions>(inner);
    std::stop_source stop;
    std::atomic<bool> held_committed{false};
    JobHandler handler = [&](Job job) -> awaitable<void> {
      const bool first = job.id == ids[0];
      ClosingWrite write;
      write.together = [&db, &stop, &held_committed, first](const db::Database& also_on, db::Work also) -> awaitable<bool> {
        // The first job's unit waits for the last job's run, which requests the stop.
        if (first) co_await wait_for_stop(stop.get_token());
        EXPECT_TRUE(db.same_pool(also_on));
        co_await db.transact(std::move(also));
        if (first) held_committed = true;
        co_return true;
      };
      FollowUpJob evaluation;
      evaluation.kind = QueueKind::AlertEval;
      evaluation.payload = numbered(0);
      write.follow_ups.push_back(std::move(evaluation));
      co_await close_job(inner, job, std::move(write));
      if (job.id == ids[2]) stop.request_stop();
    };
    TaskGroup pool(co_await boost::asio::this_coro::executor);
    pool.spawn(worker_pool_run(QueueKind::MetricPoll, 1, std::chrono::milliseconds(10), store,
                               std::make_shared<WorkerStatusRegistry>(), handler, stop.get_token()));
    co_await join_or_stop(pool, stop);
    EXPECT_TRUE(held_committed.load()) << "the pool ended before the unit it handed over";
    EXPECT_EQ(store->completions.load(), 0);
    for (auto id : ids) EXPECT_FALSE((co_await inner->get_job(id)).has_value()) << id;
    EXPECT_EQ((co_await inner->queue_stats(QueueKind::AlertEval)).pending, 3u);
    EXPECT_EQ(inner->closing_units_failed(), 0u);
  });
}

awaitable<void> nothing() { co_return; }

// One job that runs long holds its worker, but not the jobs claimed with it or ahead of it:
// the other worker, idle with an hour's poll interval, is woken and runs them all meanwhile.
TEST_P(WorkerPoolTest, ALongJobHoldsNoneOfTheJobsClaimedWithIt) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    auto store = std::make_shared<SqlQueueStore>(db);
    constexpr int kJobs = 3 * static_cast<int>(kClaimBatch);
    std::stop_source release, stop;
    std::set<int> ran;
    auto slow = [](std::stop_token until) -> awaitable<void> { co_await wait_for_stop(std::move(until)); };
    JobHandler handler = [&](Job job) -> awaitable<void> {
      const int n = static_cast<int>(*job.payload.find("n")->as_i64());
      if (n == 0) return slow(release.get_token());
      ran.insert(n);
      if (ran.size() == kJobs - 1) release.request_stop();
      return nothing();
    };
    TaskGroup pool(co_await boost::asio::this_coro::executor);
    pool.spawn(worker_pool_run(QueueKind::Discovery, 2, std::chrono::hours(1), store,
                               std::make_shared<WorkerStatusRegistry>(), handler, stop.get_token()));
    // Both workers idle first.
    co_await sleep_unless_stopped(100ms, std::stop_token());
    // One write: the one worker it wakes claims the long job with a full batch.
    std::vector<KeyedJob> batch;
    for (int n = 0; n < kJobs; ++n) batch.push_back(KeyedJob{numbered(n), "job-" + std::to_string(n)});
    EXPECT_TRUE((co_await store->enqueue_batch(QueueKind::Discovery, std::move(batch))).empty());
    using namespace boost::asio::experimental::awaitable_operators;
    const auto released = co_await (wait_for_stop(release.get_token()) || sleep_unless_stopped(20s, std::stop_token()));
    EXPECT_EQ(released.index(), 0u) << "only " << ran.size() << " of the other jobs ran while the long one held its worker";
    release.request_stop();
    stop.request_stop();
    co_await join_or_stop(pool, stop);
    EXPECT_EQ(ran.size(), static_cast<std::size_t>(kJobs - 1));
    EXPECT_EQ((co_await store->queue_stats(QueueKind::Discovery)), QueueStats{});
  });
}

// What is left of a job after its hand-over: it waits for `release`, then fails or ends.
awaitable<void> waiting_rest(int n, std::stop_token release) {
  co_await wait_for_stop(release);
  if (n == 2) throw Error("no answer from the device");
}

awaitable<void> handing_over(std::shared_ptr<QueueConsumer> queue, Job job, int n, std::stop_token release) {
  co_await hand_over(std::move(queue), job, waiting_rest(n, std::move(release)));
}

awaitable<void> run_then_mark(awaitable<void> run, bool& ended) {
  co_await std::move(run);
  ended = true;
}

// A worker that handed a job's rest over runs its next jobs at once; the handed-over run
// records the outcome (a completion, or the failure of what escaped it), and a stopped pool
// ends only once every handed-over run has.
TEST_P(WorkerPoolTest, AHandedOverRunHoldsNoWorkerAndRecordsItsOwnOutcome) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions o;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    co_await migration::run_pending(db);
    auto store = std::make_shared<SqlQueueStore>(db);
    std::vector<std::int64_t> ids;
    for (int n = 0; n < 6; ++n) ids.push_back(*co_await store->enqueue(QueueKind::OperatorAction, numbered(n), std::nullopt));

    std::stop_source release, stop;
    std::vector<int> ran;
    std::optional<JobState> first_when_last_ran;
    JobHandler handler = [&](Job job) -> awaitable<void> {
      const int n = static_cast<int>(*job.payload.find("n")->as_i64());
      ran.push_back(n);
      if (n % 2 == 0) return handing_over(store, std::move(job), n, release.get_token());
      if (n == 5) stop.request_stop();
      return nothing();
    };
    TaskGroup pool(co_await boost::asio::this_coro::executor);
    bool pool_ended = false;
    pool.spawn(run_then_mark(worker_pool_run(QueueKind::OperatorAction, 1, std::chrono::milliseconds(10), store,
                                             std::make_shared<WorkerStatusRegistry>(), handler, stop.get_token()),
                             pool_ended));
    // One worker ran every job while the even ones still waited: none of them held it. (A held
    // worker would never reach the job that asks for the stop.)
    using namespace boost::asio::experimental::awaitable_operators;
    const auto stopped = co_await (wait_for_stop(stop.get_token()) || sleep_unless_stopped(20s, std::stop_token()));
    if (stopped.index() != 0) {
      ADD_FAILURE() << "the worker did not reach its last job";
      release.request_stop();
      stop.request_stop();
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(co_await store->job_state(ids[0]), JobState::InProgress);
    // The pool, asked to stop, waits for the handed-over runs.
    co_await sleep_unless_stopped(50ms, std::stop_token());
    EXPECT_FALSE(pool_ended) << "the pool ended before its handed-over runs";
    release.request_stop();
    co_await join_or_stop(pool, stop);
    for (int n : {0, 1, 3, 4, 5}) EXPECT_EQ(co_await store->job_state(ids[n]), JobState::Done) << n;
    auto failed = co_await store->get_job(ids[2]);
    EXPECT_EQ(failed->state, JobState::Failed);
    EXPECT_EQ(failed->last_error, std::string("no answer from the device"));
  });
}


awaitable<void> start_second(ClosingUnits& units, const bool& first_ended, bool& second_started) {
  co_await units.start(nothing());
  EXPECT_TRUE(first_ended) << "the second unit started while the first was in flight";
  second_started = true;
}

// At most `limit` units are in flight: a start past the limit returns only once one has ended.
TEST(ClosingUnitsTest, AStartPastTheLimitWaitsForAUnitToEnd) {
  boost::asio::io_context io;
  run(io, [&]() -> db::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ClosingUnits units(executor, 1);
    std::stop_source release;
    bool first_ended = false;
    auto first = [&]() -> awaitable<void> {
      co_await wait_for_stop(release.get_token());
      first_ended = true;
    };
    co_await units.start(first());
    TaskGroup starter(executor);
    bool second_started = false;
    starter.spawn(start_second(units, first_ended, second_started));
    co_await sleep_unless_stopped(50ms, std::stop_token());
    EXPECT_FALSE(second_started);
    release.request_stop();
    co_await starter.join();
    co_await units.join();
    EXPECT_TRUE(second_started);
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, WorkerPoolTest, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace worker_test
}  // namespace corvantis::queue
