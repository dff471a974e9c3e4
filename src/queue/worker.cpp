#include "queue/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

#include "core/attempt.hpp"
#include "core/stop.hpp"
#include "core/task_group.hpp"
#include "logging/log.hpp"
#include "queue/job_turn.hpp"

namespace corvantis::queue {

namespace {

// A zero period would turn an idle loop into a stream of database round trips; such a loop
// waits at least a second. Periods beyond the clock's range wait as long as it can count.
template <class D>
std::chrono::steady_clock::duration period_floor(D period) {
  using S = std::chrono::steady_clock::duration;
  if (period <= D::zero()) return std::chrono::seconds(1);
  if (period >= std::chrono::duration_cast<D>(S::max())) return S::max();
  return std::chrono::duration_cast<S>(period);
}

}  // namespace

awaitable<void> record_outcome(std::shared_ptr<QueueConsumer> queue, std::string worker_id, std::int64_t id,
                               std::expected<void, Error> handled) {
  std::optional<std::string> message;
  if (!handled) {
    message = handled.error().message();
    CORVANTIS_LOG_WARN(kWorkerLogTarget, "job failed", field("worker", worker_id), field("job_id", id),
                       field("error", *message));
  }
  // Two statements, not a conditional inside the co_await: g++ 12 mishandles the temporaries
  // of a conditional expression there.
  std::expected<void, Error> marked;
  if (message) {
    marked = co_await attempt(queue->fail(id, *message));
  } else {
    marked = co_await attempt(queue->complete(id));
  }
  if (!marked) {
    CORVANTIS_LOG_ERROR(kWorkerLogTarget, message ? "failed to mark job failed" : "failed to mark job complete",
                        field("worker", worker_id), field("job_id", id), field("error", marked.error().message()));
  }
}

void ClaimedJobs::push(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::optional<ClaimedJobs::Entry> ClaimedJobs::pop() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  auto entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

namespace {

using Clock = std::chrono::steady_clock;

// Puts a claim's jobs among the pool's claimed ones, each with its equal share of the claim's
// time, and wakes as many idle workers of the kind (the first job is the claimer's own when
// `keep_first`, which it runs at once).
std::optional<ClaimedJobs::Entry> share_out(PoolShare& pool, QueueConsumer& queue, QueueKind kind,
                                            std::vector<Job> jobs, Clock::duration claim_time, bool keep_first) {
  std::optional<ClaimedJobs::Entry> first;
  if (jobs.empty()) return first;
  const auto share = claim_time / static_cast<Clock::rep>(jobs.size());
  for (auto& job : jobs) {
    if (keep_first && !first) {
      first = ClaimedJobs::Entry{std::move(job), share};
      continue;
    }
    pool.claimed.push(ClaimedJobs::Entry{std::move(job), share});
    queue.wake_idle(kind);
  }
  return first;
}

// A claim made while the worker runs a job: its jobs join the pool's claimed ones.
awaitable<void> claim_ahead(std::shared_ptr<QueueConsumer> queue, QueueKind kind, std::string worker_id,
                            std::shared_ptr<PoolShare> pool) {
  const auto start = Clock::now();
  auto jobs = co_await attempt(queue->claim(kind, worker_id, kClaimBatch));
  if (!jobs) {
    CORVANTIS_LOG_ERROR(kWorkerLogTarget, "claim failed", field("worker", worker_id),
                        field("error", jobs.error().message()));
    co_return;
  }
  (void)share_out(*pool, *queue, kind, std::move(*jobs), Clock::now() - start, false);
}

}  // namespace

awaitable<void> worker_loop(std::string worker_id, QueueKind kind, std::chrono::milliseconds poll_interval,
                            std::shared_ptr<QueueConsumer> queue, std::shared_ptr<WorkerStatusRegistry> registry,
                            JobHandler handler, std::stop_token stop, std::shared_ptr<PoolShare> pool) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!pool) {
    pool = std::make_shared<PoolShare>();
    pool->units = std::make_shared<ClosingUnits>(executor, closing_units_limit(1));
    pool->waits = std::make_shared<ClosingUnits>(executor, waiting_units_limit(1));
  }
  const auto idle_sleep = period_floor(poll_interval);
  // A job's outcome is written while the worker runs its next job: the write is sent when the
  // handler has ended, as before, but its commit (a wait for the database's writer under load)
  // no longer holds the worker. At most one outcome is in flight: the next waits for it. A crash
  // leaves what it left before, the job done or still leased (and reclaimed).
  TaskGroup outcome(executor);
  // A claim returns up to a batch of jobs, which go to the pool's claimed jobs: the claimer runs
  // the first and any free worker of the pool the others. After a full batch more jobs most
  // likely wait: the next batch is claimed while the claimer runs its job, so that the claim's
  // wait for the database's writer (long where commits are slow and the writer's turns are
  // full) holds no worker. Each worker has at most one claim ahead, and makes none after a short
  // batch (the queue is drained: an idle worker claims as before). Claimed jobs are run like any
  // other also once a stop is requested: a worker ends only when none is left and its own claim
  // ahead has landed, so a shutdown never leaves a claimed job without its outcome.
  TaskGroup ahead(executor);
  bool ahead_in_flight = false;
  for (;;) {
    auto entry = pool->claimed.pop();
    if (!entry && ahead_in_flight) {
      const auto wait_start = Clock::now();
      co_await ahead.join();
      ahead_in_flight = false;
      entry = pool->claimed.pop();
      if (entry) entry->claim_share += Clock::now() - wait_start;
      else continue;
    }
    if (!entry) {
      if (stop.stop_requested()) break;
      const auto claim_start = Clock::now();
      auto jobs = co_await attempt(queue->claim(kind, worker_id, kClaimBatch));
      const auto claim_time = Clock::now() - claim_start;
      if (!jobs) {
        CORVANTIS_LOG_ERROR(kWorkerLogTarget, "claim failed", field("worker", worker_id),
                            field("error", jobs.error().message()));
        // The whole interval: a failing database is not asked again at once.
        co_await sleep_unless_stopped(idle_sleep, stop);
        continue;
      }
      if (jobs->empty()) {
        // The operator-action worker keeps its fixed poll: an action's POST answers with the job
        // as it was queued, which a worker woken by the enqueue could already have taken.
        if (kind == QueueKind::OperatorAction) {
          co_await sleep_unless_stopped(idle_sleep, stop);
        } else {
          co_await queue->wait_for_work(kind, idle_sleep, stop);
        }
        continue;
      }
      const bool full = jobs->size() >= static_cast<std::size_t>(kClaimBatch);
      entry = share_out(*pool, *queue, kind, std::move(*jobs), claim_time, true);
      if (full && !stop.stop_requested()) {
        ahead_in_flight = true;
        ahead.spawn(claim_ahead(queue, kind, worker_id, pool));
      }
    }
    Job& job = entry->job;
    const std::int64_t id = job.id;
    const auto start = Clock::now();
    auto turn = std::make_shared<JobTurn>(pool, worker_id, kind, id, start - entry->claim_share);
    turn->add(JobPart::Claim, entry->claim_share);
    job.turn = turn;
    registry->mark_busy(worker_id, kind, "job#" + std::to_string(id));
    // Whatever escapes the handler fails this job only; the worker goes on. The handler is
    // called inside the guard: it may throw before it hands back its awaitable.
    auto handled = co_await attempt([&] { return handler(std::move(job)); });
    if (turn->handed_over() || turn->closed()) {
      // The completion went with the handler's closing write, or the handed-over run ends the
      // job: a fault after either cannot undo it.
      if (!handled) {
        CORVANTIS_LOG_WARN(kWorkerLogTarget, "job failed", field("worker", worker_id), field("job_id", id),
                           field("error", handled.error().message()));
      }
      if (turn->handed_over()) {
        // That run counts the job's times.
        registry->mark_idle(worker_id, kind);
        continue;
      }
    } else {
      {
        JobTurn::Timing completion(turn.get(), JobPart::Completion);
        co_await outcome.join();
      }
      outcome.spawn(record_outcome(queue, worker_id, id, std::move(handled)));
    }
    registry->mark_idle(worker_id, kind);
    turn->add(JobPart::Held, Clock::now() - start + entry->claim_share);
    pool->times.add(kind, turn->parts());
  }
  // The worker ends only once the last outcome is written, and what it handed over: the runs
  // first, as they may still hand over their closing writes.
  co_await outcome.join();
  co_await pool->waits->join();
  co_await pool->units->join();
}

awaitable<void> worker_pool_run(QueueKind kind, std::uint64_t workers, std::chrono::milliseconds poll_interval,
                                std::shared_ptr<QueueConsumer> queue, std::shared_ptr<WorkerStatusRegistry> registry,
                                JobHandler handler, std::stop_token stop) {
  // The pool waits until every worker task has ended; a worker that ended is not replaced.
  TaskGroup running(co_await boost::asio::this_coro::executor);
  auto share = std::make_shared<PoolShare>();
  share->units = std::make_shared<ClosingUnits>(co_await boost::asio::this_coro::executor, closing_units_limit(workers));
  share->waits = std::make_shared<ClosingUnits>(co_await boost::asio::this_coro::executor, waiting_units_limit(workers));
  for (std::uint64_t i = 0; i < workers; ++i) {
    std::string id = std::string(as_str(kind)) + "-" + std::to_string(i);
    registry->mark_idle(id, kind);
    running.spawn(worker_loop(std::move(id), kind, poll_interval, queue, registry, handler, stop, share));
  }
  CORVANTIS_LOG_INFO(kWorkerLogTarget, "worker pool started", field("queue", std::string(as_str(kind))),
                     field("concurrency", static_cast<std::uint64_t>(workers)));
  co_await running.join();
}

awaitable<void> reclaim_loop(std::shared_ptr<QueueConsumer> queue, std::chrono::seconds stale_after,
                             std::chrono::steady_clock::duration check_interval, std::stop_token stop) {
  const auto pause = period_floor(check_interval);
  while (!stop.stop_requested()) {
    const auto count = co_await attempt(queue->reclaim_stale(stale_after));
    if (!count) {
      CORVANTIS_LOG_ERROR(kWorkerLogTarget, "reclaim_stale failed", field("error", count.error().message()));
    } else if (*count > 0) {
      CORVANTIS_LOG_INFO(kWorkerLogTarget, "reclaimed stale jobs", field("count", *count));
    }
    co_await sleep_unless_stopped(pause, stop);
  }
}

void spawn_reclaim_loop(boost::asio::any_io_executor executor, std::shared_ptr<QueueConsumer> queue,
                        std::chrono::seconds stale_after, std::chrono::steady_clock::duration check_interval,
                        std::stop_token stop) {
  boost::asio::co_spawn(std::move(executor),
                        reclaim_loop(std::move(queue), stale_after, check_interval, std::move(stop)),
                        boost::asio::detached);
}

}  // namespace corvantis::queue
