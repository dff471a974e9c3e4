// The job queue kept in the SQL database (`jobs`, and `queue_control` for paused queues). The
// start-up builds one on the jobs' database and shares it with producers, workers and the HTTP
// application; it may be used from any number of threads and coroutines at once.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/wait_line.hpp"

#include "queue/store.hpp"

namespace corvantis::queue {

// Which kinds' queues a store's last claims found empty, so that idle workers waking up every
// few hundred milliseconds do not each ask the database again. An empty answer is trusted until
// a write through the same store may have made a job of the kind claimable (an enqueue, a
// retry after a failure, a reclaim, a resumed job or queue), and never longer than `max_age`,
// which bounds how late a job written around the store (by hand, by another process) is seen.
//
// The same writes wake idle workers: a worker whose claim found nothing waits for the next
// such write of its kind (or its poll interval), so a job enqueued through the store waits for
// a worker's commit, not for the end of a worker's sleep. Each write wakes the one worker that
// has waited longest, not all of them: one job needs one claim, and a crowd of claims would
// queue at the database's writer ahead of the work. Safe to use from any number of threads at
// once.
class IdleQueues {
 public:
  explicit IdleQueues(std::chrono::steady_clock::duration max_age) : max_age_(max_age) {}

  // The kind's write count, to be read before the claim's first statement.
  std::uint64_t writes(QueueKind kind) const noexcept;
  // How a claim that read `writes` finds out whether a job waits.
  enum class Lookout {
    // Nothing was written since the last empty answer, which is still fresh: "nothing", without
    // asking the database.
    KnownEmpty,
    // Nothing was written since the last empty answer, but it has aged: a job may have been
    // written around the store. A read asks first, so that idle workers checking an empty queue
    // never take the database's write lock.
    Recheck,
    // A write that may have made a job claimable ended since (or no claim found the queue empty
    // yet): most likely a job waits, and the claim itself asks.
    Claim,
  };
  Lookout lookout(QueueKind kind, std::uint64_t writes) const;
  // A claim that read `writes` before its statements found nothing.
  void found_empty(QueueKind kind, std::uint64_t writes);
  // A write that may have made a job of the kind (or of any kind) claimable has ended: counted,
  // and the longest waiting worker of the kind (of each kind) is woken.
  void changed(QueueKind kind) noexcept;
  void changed_all() noexcept;
  // Waits until such a write of `kind` ends, `longest` passes or `stop` is requested; at once
  // when one ended since the last claim found the kind's queue empty (or none did).
  awaitable<void> wait_for_write(QueueKind kind, std::chrono::steady_clock::duration longest, std::stop_token stop);

 private:
  void wake_one(std::size_t kind) noexcept;

  struct Empty {
    bool known = false;
    std::uint64_t writes = 0;
    std::chrono::steady_clock::time_point since{};
  };
  const std::chrono::steady_clock::duration max_age_;
  std::array<std::atomic<std::uint64_t>, kQueueKindCount> writes_{};
  mutable std::mutex mutex_;
  std::array<Empty, kQueueKindCount> empty_{};
  // The waiting workers of each kind, longest waiting first.
  std::array<std::deque<std::shared_ptr<corvantis::detail::WakeSignal>>, kQueueKindCount> waiters_{};
};

// How long an empty claim answer is trusted at most (see IdleQueues).
inline constexpr std::chrono::steady_clock::duration kIdleQueueMaxAge = std::chrono::seconds(1);

class SqlQueueStore final : public QueueStore {
 public:
  explicit SqlQueueStore(db::Database db) : db_(std::move(db)) {}

  awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                 std::optional<std::string> dedupe_key) override;
  awaitable<std::optional<std::int64_t>> enqueue_unless_waiting(QueueKind kind, json::Value payload,
                                                                std::string key) override;
  awaitable<std::vector<FailedJob>> enqueue_batch(QueueKind kind, std::vector<KeyedJob> jobs) override;
  awaitable<std::vector<std::int64_t>> enqueue_unkeyed(QueueKind kind, std::vector<json::Value> payloads) override;
  awaitable<std::vector<Job>> claim(QueueKind kind, std::string worker_id, std::int64_t limit) override;
  awaitable<void> complete(std::int64_t id) override;
  awaitable<void> fail(std::int64_t id, std::string error) override;
  awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds stale_after) override;
  awaitable<bool> is_paused(QueueKind kind) override;
  awaitable<void> set_paused(QueueKind kind, bool paused) override;
  awaitable<std::optional<Job>> get_job(std::int64_t id) override;
  awaitable<QueueStats> queue_stats(QueueKind kind) override;
  awaitable<std::optional<JobState>> job_state(std::int64_t id) override;
  awaitable<void> set_job_result(std::int64_t id, json::Value result) override;
  awaitable<void> wait_for_work(QueueKind kind, std::chrono::steady_clock::duration longest,
                                std::stop_token stop) override;
  void wake_idle(QueueKind kind) noexcept override { idle_.changed(kind); }
  awaitable<void> write_closing(ClosingWrite write, std::optional<std::int64_t> complete) override;
  // How many closing writes failed as one unit and were written part by part instead.
  std::uint64_t closing_units_failed() const noexcept { return closing_units_failed_.load(std::memory_order_relaxed); }
  awaitable<bool> delete_job(std::int64_t id) override;
  awaitable<bool> cancel_pending_operator_action(std::int64_t id) override;
  awaitable<bool> pause_job(std::int64_t id) override;
  awaitable<bool> resume_job(std::int64_t id) override;
  awaitable<std::uint64_t> clear_jobs(QueueKind kind, std::optional<JobState> state) override;
  awaitable<JobPage> list_jobs(QueueKind kind, JobFilter filter) override;

  db::Database& database() noexcept { return db_; }

  // The statements of an enqueue, run inside another store's unit of work on this store's
  // database (db::Database::transact), so that a write and the job it calls for share one wait
  // for the writer and commit together: without a key, or under `waiting_key` unless a job of
  // the kind holding it is still waiting (none is then answered). Once that unit has ended,
  // committed or not, `enqueued` tells the idle workers of the kind, as an enqueue through the
  // store does. On MySQL the waiting check is not serialised with other enqueues of the key (its
  // named locks outlive a transaction): two at the same moment may both insert, which leaves
  // one extra job, not a growing backlog.
  awaitable<std::optional<std::int64_t>> enqueue_within(db::Executor& tx, QueueKind kind, const json::Value& payload,
                                                        const std::optional<std::string>& waiting_key = std::nullopt);
  void enqueued(QueueKind kind) noexcept { idle_.changed(kind); }

 private:
  // `waiting_only`: only a job still waiting holds the key, not a running one.
  awaitable<std::optional<std::int64_t>> insert(QueueKind kind, json::Value payload,
                                                std::optional<std::string> dedupe_key, bool waiting_only = false);
  // The completion's statements on `ex` (the pool, or a unit of work's transaction).
  awaitable<void> complete_on(db::Executor& ex, std::int64_t id);
  // The closing write as one statement (ClosingWrite::joined), where the store and the backend
  // can: none when it was not sent, else whether the completion still has to be written (the
  // job's row was not deleted by it: an operator action, or a row already gone).
  awaitable<std::optional<bool>> write_joined(ClosingWrite& write, std::optional<std::int64_t> complete_id);
  awaitable<std::vector<Job>> claim_rows(QueueKind kind, std::string worker_id, std::int64_t limit, bool read_first);

  db::Database db_;
  IdleQueues idle_{kIdleQueueMaxAge};
  std::atomic<std::uint64_t> closing_units_failed_{0};
};

// Converts `jobs` rows (every column selected by name); fails with
// "unknown queue_type '{}' in DB row" for a kind text that is not one of the eleven.
std::vector<Job> jobs_from_rows(const std::vector<db::Row>& rows);

// Converts `jobs` rows (every column selected by name); fails with
// "unknown queue_type '{}' in DB row" for a kind text that is not one of the eleven.
std::vector<Job> jobs_from_rows(const std::vector<db::Row>& rows);

}  // namespace corvantis::queue
