// The persistent job queue: every piece of background work is a row of `jobs`, claimed in
// batches under row locks by the worker pools. `QueueStore` is what producers, workers and the
// HTTP application share; `SqlQueueStore` keeps the database handle and which queues its last
// claims found empty.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class QueueStore {
 public:
  virtual ~QueueStore() = default;

  // Inserts a pending job unless a live job of the same kind and key exists (operator actions:
  // see the repeat window). Answers the new job's id, or none when it was a duplicate. The check
  // and the insert are atomic per key, so overlapping enqueues of one key insert it once; a
  // failure is thrown, never reported as a duplicate.
  virtual awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                         std::optional<std::string> dedupe_key) = 0;
  // Enqueues many keyed jobs of one kind in order, each unless a live job of the kind holds its
  // key (a key repeated in the batch is queued once). Far fewer round trips than one enqueue
  // per job; a part of the batch that fails is retried job by job. Answers the jobs that could
  // not be queued even then.
  virtual awaitable<std::vector<FailedJob>> enqueue_batch(QueueKind kind, std::vector<KeyedJob> jobs);
  // Claims up to `limit` pending, unpaused jobs of the kind, lowest ids first, in one transaction.
  virtual awaitable<std::vector<Job>> claim(QueueKind kind, std::string worker_id, std::int64_t limit) = 0;
  virtual awaitable<void> complete(std::int64_t id) = 0;
  virtual awaitable<void> fail(std::int64_t id, std::string error) = 0;
  // Returns in-progress jobs whose lease is older than `stale_after` to pending.
  virtual awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds stale_after) = 0;
  virtual awaitable<bool> is_paused(QueueKind kind) = 0;
  virtual awaitable<void> set_paused(QueueKind kind, bool paused) = 0;
  virtual awaitable<std::optional<Job>> get_job(std::int64_t id) = 0;

  virtual awaitable<QueueStats> queue_stats(QueueKind kind) = 0;
  virtual awaitable<std::optional<JobState>> job_state(std::int64_t id) = 0;
  // Only operator actions carry a result; other kinds fail with
  // "result is only supported for operator actions".
  virtual awaitable<void> set_job_result(std::int64_t id, json::Value result) = 0;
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

// Which kinds' queues a store's last claims found empty, so that idle workers waking up every
// few hundred milliseconds do not each ask the database again. An empty answer is trusted until
// a write through the same store may have made a job of the kind claimable (an enqueue, a
// retry after a failure, a reclaim, a resumed job or queue), and never longer than `max_age`,
// which bounds how late a job written around the store (by hand, by another process) is seen.
// Safe to use from any number of threads at once.
class IdleQueues {
 public:
  explicit IdleQueues(std::chrono::steady_clock::duration max_age) : max_age_(max_age) {}

  // The kind's write count, to be read before the claim's first statement.
  std::uint64_t writes(QueueKind kind) const noexcept;
  // Whether a claim that read `writes` may answer "nothing" without asking the database.
  bool known_empty(QueueKind kind, std::uint64_t writes) const;
  // A claim that read `writes` before its statements found nothing.
  void found_empty(QueueKind kind, std::uint64_t writes);
  // A write that may have made a job of the kind (or of any kind) claimable has ended.
  void changed(QueueKind kind) noexcept;
  void changed_all() noexcept;

 private:
  struct Empty {
    bool known = false;
    std::uint64_t writes = 0;
    std::chrono::steady_clock::time_point since{};
  };
  const std::chrono::steady_clock::duration max_age_;
  std::array<std::atomic<std::uint64_t>, kQueueKindCount> writes_{};
  mutable std::mutex mutex_;
  std::array<Empty, kQueueKindCount> empty_{};
};

// How long an empty claim answer is trusted at most (see IdleQueues).
inline constexpr std::chrono::steady_clock::duration kIdleQueueMaxAge = std::chrono::seconds(1);

class SqlQueueStore final : public QueueStore {
 public:
  explicit SqlQueueStore(db::Database db) : db_(std::move(db)) {}

  awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                 std::optional<std::string> dedupe_key) override;
  awaitable<std::vector<FailedJob>> enqueue_batch(QueueKind kind, std::vector<KeyedJob> jobs) override;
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
  awaitable<bool> delete_job(std::int64_t id) override;
  awaitable<bool> cancel_pending_operator_action(std::int64_t id) override;
  awaitable<bool> pause_job(std::int64_t id) override;
  awaitable<bool> resume_job(std::int64_t id) override;
  awaitable<std::uint64_t> clear_jobs(QueueKind kind, std::optional<JobState> state) override;
  awaitable<JobPage> list_jobs(QueueKind kind, JobFilter filter) override;

  db::Database& database() noexcept { return db_; }

 private:
  awaitable<std::optional<std::int64_t>> insert(QueueKind kind, json::Value payload,
                                                std::optional<std::string> dedupe_key);
  awaitable<std::vector<Job>> claim_rows(QueueKind kind, std::string worker_id, std::int64_t limit);

  db::Database db_;
  IdleQueues idle_{kIdleQueueMaxAge};
};

// Converts `jobs` rows (every column selected by name); fails with
// "unknown queue_type '{}' in DB row" for a kind text that is not one of the eleven.
std::vector<Job> jobs_from_rows(const std::vector<db::Row>& rows);

}  // namespace corvantis::queue
