// What a worker lends the handler of the job it runs (`Job::turn`), and where the pool keeps
// the split of the time its workers hold their jobs. A job that runs outside a worker (an
// operator's "poll now" runs a metric poll's handler itself) has no turn: handlers take a null
// turn everywhere.
//
// A turn belongs to one job and is used by one coroutine at a time (the worker, then its
// handler, then the worker again); JobTimes is shared by every worker of a pool and may be used
// from any number of threads at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_group.hpp"
#include "core/types.hpp"
#include "queue/store.hpp"

namespace corvantis::queue {

inline constexpr std::string_view kJobTimesLogTarget = "corvantis_queue::times";

// The parts of a job's time from its claim to its end: its share of the claim that brought
// it, the handler's reads, its SNMP (and SSH) exchanges, its waits for the database's writer,
// the wait before the job's completion could be sent, and the whole (`Held`, which also counts
// what no part names; for a job whose rest was handed over, until that rest ended).
enum class JobPart : std::uint8_t { Claim, Reads, Snmp, Writer, Completion, Held };
inline constexpr std::size_t kJobPartCount = 6;

using JobPartTimes = std::array<std::chrono::steady_clock::duration, kJobPartCount>;

// The distributions of each part over a pool's jobs. Every ten seconds (when a job ends after
// that) the p50 and p99 of each part over the jobs since the last report are logged at debug
// level under kJobTimesLogTarget ("job time split", in microseconds), and counting starts
// over. Nothing is logged while nobody would take the line, but the counting goes on.
class JobTimes {
 public:
  void add(QueueKind kind, const JobPartTimes& parts) noexcept;

 private:
  static constexpr std::size_t kBuckets = 128;
  void report(QueueKind kind) noexcept;
  std::array<std::array<std::atomic<std::uint32_t>, kBuckets>, kJobPartCount> counts_{};
  std::atomic<std::int64_t> next_report_{0};
};

// The closing writes a pool's workers handed to the database writer (close_job) and that have
// not ended yet: at most `limit` at once. This is the pool's backpressure: a worker whose job
// would be one more waits until one of them ends. Shared by the workers of one pool; safe from
// any thread.
class ClosingUnits {
 public:
  ClosingUnits(boost::asio::any_io_executor executor, std::size_t limit);
  ClosingUnits(const ClosingUnits&) = delete;
  ClosingUnits& operator=(const ClosingUnits&) = delete;

  // Completes once `unit` runs in the background, after waiting for a free place.
  awaitable<void> start(awaitable<void> unit);
  // Completes once no unit is in flight.
  awaitable<void> join() const { return group_.join(); }

 private:
  struct Places;
  static awaitable<void> run_in_place(std::shared_ptr<Places> places, awaitable<void> unit);
  std::shared_ptr<Places> places_;
  TaskGroup group_;
};

// The units in flight a pool of `workers` allows: four per worker, at least 32. A writer's turn
// takes every unit that waits for it and commits them together, so on storage whose commits
// are slow a pool needs many units in each turn, more than one per worker.
std::size_t closing_units_limit(std::uint64_t workers) noexcept;

// The handed-over network waits (hand_over) a pool of `workers` allows in flight: 64 per
// worker, at least 512. A device that stops answering keeps its poll waiting for its SNMP
// timeouts while using nothing but a socket, so a fleet with a share of silent devices needs
// hundreds in flight where the answering devices need a few.
std::size_t waiting_units_limit(std::uint64_t workers) noexcept;

// The jobs a pool's workers claimed and have not started yet, each with its share of the time
// its claim took. Any worker of the pool takes the next one when it is free, so a worker held
// by a long job never sits on claimed jobs that an idle worker could run. Safe from any thread.
class ClaimedJobs {
 public:
  struct Entry {
    Job job;
    std::chrono::steady_clock::duration claim_share{};
  };
  void push(Entry entry);
  std::optional<Entry> pop();

 private:
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

// What the workers of one pool share: the jobs claimed and not started, the split of their
// jobs' times, the closing writes and the network waits they handed over.
struct PoolShare {
  ClaimedJobs claimed;
  JobTimes times;
  std::shared_ptr<ClosingUnits> units;
  std::shared_ptr<ClosingUnits> waits;
};

class JobTurn {
 public:
  // A turn that only keeps times (a test's, or a worker's without a pool).
  JobTurn() = default;
  // A worker's turn for one job, begun at `started`: its closing write may be handed over to
  // the pool's units, and the rest of its run to the pool's waits.
  JobTurn(std::shared_ptr<PoolShare> pool, std::string worker_id, QueueKind kind, std::int64_t job_id,
          std::chrono::steady_clock::time_point started)
      : pool_(std::move(pool)), worker_id_(std::move(worker_id)), kind_(kind), job_id_(job_id), started_(started) {}

  void add(JobPart part, std::chrono::steady_clock::duration d) noexcept {
    parts_[static_cast<std::size_t>(part)] += d;
  }
  const JobPartTimes& parts() const noexcept { return parts_; }
  // The job's completion went with its closing write: the worker records no outcome of its own.
  bool closed() const noexcept { return closed_; }
  // The rest of the job's run was handed over (hand_over): from then on the turn is the handed
  // over run's, which records the job's outcome and times; the worker touches it no more.
  bool handed_over() const noexcept { return handed_over_; }

  // Adds the time from its making to its end (its destruction) to one part of `turn`; nothing
  // when `turn` is null.
  class Timing {
   public:
    Timing(JobTurn* turn, JobPart part) noexcept
        : turn_(turn), part_(part), start_(turn ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;
    ~Timing() { end(); }
    void end() noexcept {
      if (turn_) turn_->add(part_, std::chrono::steady_clock::now() - start_);
      turn_ = nullptr;
    }

   private:
    JobTurn* turn_;
    JobPart part_;
    std::chrono::steady_clock::time_point start_;
  };

 private:
  friend awaitable<void> close_job(std::shared_ptr<QueueStore> queue, const Job& job, ClosingWrite write);
  friend awaitable<void> hand_over(std::shared_ptr<QueueConsumer> queue, const Job& job, awaitable<void> rest);
  friend awaitable<void> run_handed_over(std::shared_ptr<QueueConsumer> queue, std::shared_ptr<JobTurn> turn,
                                         awaitable<void> rest);
  JobPartTimes parts_{};
  std::shared_ptr<PoolShare> pool_;
  std::string worker_id_;
  QueueKind kind_ = QueueKind::Discovery;
  std::int64_t job_id_ = 0;
  std::chrono::steady_clock::time_point started_{};
  bool closed_ = false;
  bool handed_over_ = false;
};

// Ends a job's run with its closing write (QueueStore::write_closing). In the turn a worker
// lent for this very job, the write and the job's completion go to the database writer as one
// unit, and the call returns as soon as it is handed over (after waiting for a free place among
// the pool's units in flight): the worker runs its next job while the unit commits and records
// no outcome of its own for this one. A crash before the commit leaves the job leased, to be
// reclaimed and run again; a completion that fails is logged as the worker's own would be, and
// the lease runs out. Without such a turn (a job run outside a worker, or one that borrowed
// another job's turn) the write is awaited and the completion stays with the caller. Call it
// last: nothing after it can fail the job any more.
awaitable<void> close_job(std::shared_ptr<QueueStore> queue, const Job& job, ClosingWrite write);

// Goes on with a job's run in the background: `rest` is what is left of it, which waits on the
// network (a poll's SNMP exchanges) and ends the job. In the turn a worker lent for this very
// job, `rest` is started among the pool's waits (after waiting for a free place there) and the
// call returns: the worker runs its next job while the device answers or times out. The handed
// over run then ends the job as the worker would have: its completion (unless `rest` closed the
// job with close_job), or its failure with the message of what escaped `rest`; and it adds the
// job's times to the pool's. A crash before that leaves the job leased, to be reclaimed and run
// again. Without such a turn (a job run outside a worker) `rest` is awaited here, and what
// escapes it escapes this call. Call it last: the caller must not use the job afterwards.
awaitable<void> hand_over(std::shared_ptr<QueueConsumer> queue, const Job& job, awaitable<void> rest);

// Writes a job's outcome as a worker does: completed, or failed with the handler's message
// (logged as "job failed"). A write that fails is logged; the lease then runs out and the job
// is reclaimed.
awaitable<void> record_outcome(std::shared_ptr<QueueConsumer> queue, std::string worker_id, std::int64_t id,
                               std::expected<void, Error> handled);

}  // namespace corvantis::queue
