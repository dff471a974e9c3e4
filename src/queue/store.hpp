// The persistent job queue: every piece of background work is a row of `jobs`, claimed in
// batches under row locks by the worker pools. Producers (`QueueProducer`), workers
// (`QueueConsumer`) and the administration (`QueueAdmin`) each see their side of it; `QueueStore`
// is all three, what the start-up builds (the SQL store: queue/sql_store.hpp) and shares. Every
// implementation may be used from any number of threads and coroutines at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "db/sql.hpp"
#include "json/value.hpp"

namespace corvantis::queue {

template <class T>
using awaitable = db::awaitable<T>;
using Timestamp = db::Timestamp;

enum class JobState : std::uint8_t { Pending, InProgress, Failed, Done, Cancelled };

// "pending", "in_progress", "failed", "done", "cancelled".
std::string_view as_str(JobState state) noexcept;
// Lenient on purpose: a state text this version does not know reads as Pending, so a row
// written by a newer or damaged writer is retried rather than making every read fail.
JobState job_state_from_db(std::string_view text) noexcept;

class JobTurn;

struct Job {
  std::int64_t id = 0;
  QueueKind queue = QueueKind::Discovery;
  json::Value payload;
  std::optional<std::string> dedupe_key;
  JobState state = JobState::Pending;
  std::int32_t attempts = 0;
  std::int32_t max_attempts = 0;
  std::optional<std::string> locked_by;
  std::optional<Timestamp> locked_at;
  std::optional<std::string> last_error;
  std::optional<json::Value> result;
  Timestamp created_at{};
  Timestamp updated_at{};
  bool paused = false;
  // Not stored: what the worker running the job lends its handler (queue/job_turn.hpp); none
  // when the job runs outside a worker.
  std::shared_ptr<JobTurn> turn;
  friend bool operator==(const Job&, const Job&) = default;
};

// Runs a kind may take before it is marked failed.
constexpr std::int32_t max_attempts_for(QueueKind kind) noexcept {
  return kind == QueueKind::OperatorAction ? 1 : 5;
}

// An operator action is refused for this long after the same action on the same key.
inline constexpr std::chrono::seconds kOperatorActionRepeatWindow{30};
// Finished operator actions are kept this long for the device action views.
inline constexpr std::chrono::seconds kOperatorActionRetention{30LL * 24 * 3600};

struct QueueStats {
  std::uint64_t pending = 0;
  std::uint64_t in_progress = 0;
  std::uint64_t failed = 0;
  std::uint64_t paused = 0;  // jobs paused one by one, in any state
  bool queue_paused = false;
  friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

enum class JobSort : std::uint8_t { Id, CreatedAt, UpdatedAt, Attempts };

struct JobFilter {
  std::optional<JobState> state;
  std::optional<std::string> search;
  JobSort sort = JobSort::Id;
  bool descending = false;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

struct JobPage {
  std::vector<Job> jobs;
  std::uint64_t total = 0;
};

// One job of a batch: its payload and its de-duplication key.
struct KeyedJob {
  json::Value payload;
  std::string dedupe_key;
};
// A job of a batch that could not be queued, and why.
struct FailedJob {
  std::string dedupe_key;
  std::string error;
};

// What producers use: putting jobs in the queue.
class QueueProducer {
 public:
  virtual ~QueueProducer() = default;

  // Inserts a pending job unless a live job of the same kind and key exists (operator actions:
  // see the repeat window). Answers the new job's id, or none when it was a duplicate. The check
  // and the insert are atomic per key, so overlapping enqueues of one key insert it once; a
  // failure is thrown, never reported as a duplicate.
  virtual awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                         std::optional<std::string> dedupe_key) = 0;
  // Inserts a pending job unless a job of the same kind and key is still waiting to be claimed.
  // A running job does not absorb it: that one may have read its input before the change that
  // calls for this job. For work that reads its input when it runs (an alert evaluation reads
  // the device's latest metrics), callers as fast as they like then leave at most one job per
  // key waiting. Answers the new job's id, or none when one was waiting; atomic per key as
  // `enqueue` is. The default is `enqueue`, whose running jobs absorb too.
  virtual awaitable<std::optional<std::int64_t>> enqueue_unless_waiting(QueueKind kind, json::Value payload,
                                                                        std::string key);
  // Enqueues many keyed jobs of one kind in order, each unless a live job of the kind holds its
  // key (a key repeated in the batch is queued once). Far fewer round trips than one enqueue
  // per job; a part of the batch that fails is retried job by job. Answers the jobs that could
  // not be queued even then.
  virtual awaitable<std::vector<FailedJob>> enqueue_batch(QueueKind kind, std::vector<KeyedJob> jobs);
  // Inserts a pending job without a dedupe key for each payload, all or none (one transaction
  // where the store has them), and answers their ids in the payloads' order. A failure is
  // thrown. The default enqueues them one by one, which may leave some queued when it throws.
  virtual awaitable<std::vector<std::int64_t>> enqueue_unkeyed(QueueKind kind, std::vector<json::Value> payloads);
};

// A job that a job's closing write calls for, queued without a dedupe key unless it names a
// `waiting_key`.
struct FollowUpJob {
  QueueKind kind = QueueKind::AlertEval;
  json::Value payload;
  // Queued under this key unless a job of the kind holding it is still waiting to be claimed
  // (QueueProducer::enqueue_unless_waiting); none: always queued, without a key.
  std::optional<std::string> waiting_key;
  // Queued also when the store's write failed; false: only after it was written.
  bool despite_failed_write = true;
  // Told of a failure of its own enqueue, when it is queued on its own; may be empty.
  std::function<void(const Error&)> failed;
};

// The write a job's run ends with in another store (a poll's metrics, a device's state), and the
// jobs it calls for. The callables are called at most once each (`together` may run its unit
// more than once, see db::Database::transact), on any thread, after the caller may have gone on:
// they hold what they need themselves.
struct ClosingWrite {
  // The store's write with `also` after it in the same unit of work when the store writes to
  // the database `also_on`, answering true; false when `also` did not run (the store keeps its
  // rows elsewhere and wrote alone). Empty: the store cannot share a unit.
  std::function<awaitable<bool>(const db::Database& also_on, db::Work also)> together;
  // The store's write and the writes `also` (the follow-ups' inserts, the completion) sent as
  // one statement (db::run_joined) on the database `also_on`, answering the count of rows each
  // of `also` affected; none when the store cannot (another database, a backend that cannot
  // join writes): then nothing was written and `together` is asked. Empty: only `together`.
  std::function<awaitable<std::optional<std::vector<std::uint64_t>>>(const db::Database& also_on,
                                                                       std::vector<db::Statement> also)>
      joined;
  // The store's write on its own.
  std::function<awaitable<void>()> alone;
  // Told of a failure of the store's write on its own; may be empty.
  std::function<void(const Error&)> failed;
  std::vector<FollowUpJob> follow_ups;
};

// What the worker pools and the job handlers use: taking jobs and recording their outcomes.
class QueueConsumer {
 public:
  virtual ~QueueConsumer() = default;

  // Claims up to `limit` pending, unpaused jobs of the kind, lowest ids first, in one transaction.
  virtual awaitable<std::vector<Job>> claim(QueueKind kind, std::string worker_id, std::int64_t limit) = 0;
  virtual awaitable<void> complete(std::int64_t id) = 0;
  virtual awaitable<void> fail(std::int64_t id, std::string error) = 0;
  // Returns in-progress jobs whose lease is older than `stale_after` to pending.
  virtual awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds stale_after) = 0;
  // Only operator actions carry a result; other kinds fail with
  // "result is only supported for operator actions".
  virtual awaitable<void> set_job_result(std::int64_t id, json::Value result) = 0;
  // An idle worker's wait after a claim of `kind` found nothing: `longest`, or until `stop` is
  // requested. A store that sees its own writes may end it sooner, once a job of the kind may
  // have become claimable.
  virtual awaitable<void> wait_for_work(QueueKind kind, std::chrono::steady_clock::duration longest,
                                        std::stop_token stop);
  // Ends the longest of the kind's waits for work, if any: claimed jobs of the kind became
  // free for another worker of the process.
  virtual void wake_idle(QueueKind) noexcept {}
};

// What the queue and device-action endpoints and the sweeps use: looking at jobs and queues,
// pausing, cancelling and deleting them.
class QueueAdmin {
 public:
  virtual ~QueueAdmin() = default;

  virtual awaitable<bool> is_paused(QueueKind kind) = 0;
  virtual awaitable<void> set_paused(QueueKind kind, bool paused) = 0;
  virtual awaitable<std::optional<Job>> get_job(std::int64_t id) = 0;

  virtual awaitable<QueueStats> queue_stats(QueueKind kind) = 0;
  virtual awaitable<std::optional<JobState>> job_state(std::int64_t id) = 0;
  virtual awaitable<bool> delete_job(std::int64_t id) = 0;
  // Only while the action is still pending; a claimed one is left alone.
  virtual awaitable<bool> cancel_pending_operator_action(std::int64_t id) = 0;
  virtual awaitable<bool> pause_job(std::int64_t id) = 0;
  virtual awaitable<bool> resume_job(std::int64_t id) = 0;
  virtual awaitable<std::uint64_t> clear_jobs(QueueKind kind, std::optional<JobState> state) = 0;
  // One page ordered by the sort column, ties by ascending id; the search term (trimmed) is
  // matched with LIKE against the id, the payload text and the last error.
  virtual awaitable<JobPage> list_jobs(QueueKind kind, JobFilter filter) = 0;
};

// The whole queue, as the start-up builds it and hands it down. Each backend implements all of
// it; a caller that needs one side takes that interface.
class QueueStore : public QueueProducer, public QueueConsumer, public QueueAdmin {
 public:
  // Writes a job's closing write: the store's write, the jobs it calls for and, when `complete`
  // names a job, that job's completion, as one unit of work where the store writes to the
  // queue's own database (one wait for the writer; all or nothing). Where it does not, the
  // store writes alone and the rest follows one by one; should the unit fail (logged and
  // counted), its parts are written one by one as well: the store's write, then each job in
  // order (after a failed write only those queued despite it), then the completion. A failed
  // part is told to its own callback and the others go on; only a failed completion is thrown.
  // The default (a queue apart from every store) writes them one by one.
  virtual awaitable<void> write_closing(ClosingWrite write, std::optional<std::int64_t> complete);
};

}  // namespace corvantis::queue
