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
#include <memory>
#include <string>
#include <string_view>

#include "core/task_group.hpp"
#include "core/types.hpp"
#include "queue/store.hpp"

namespace corvantis::queue {

inline constexpr std::string_view kJobTimesLogTarget = "corvantis_queue::times";

// The parts of the time a worker holds a job: its share of the claim that brought it, the
// handler's reads, its SNMP (and SSH) exchanges, its waits for the database's writer, the
// worker's wait before the job's completion could be sent, and the whole (`Held`, which also
// counts what no part names).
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

class JobTurn {
 public:
  // A turn that only keeps times (a test's, or a worker's without a pool).
  JobTurn() = default;
  // A worker's turn for one job: its closing write may be handed over to `units`.
  JobTurn(std::shared_ptr<ClosingUnits> units, std::string worker_id, QueueKind kind, std::int64_t job_id)
      : units_(std::move(units)), worker_id_(std::move(worker_id)), kind_(kind), job_id_(job_id) {}

  void add(JobPart part, std::chrono::steady_clock::duration d) noexcept {
    parts_[static_cast<std::size_t>(part)] += d;
  }
  const JobPartTimes& parts() const noexcept { return parts_; }
  // The job's completion went with its closing write: the worker records no outcome of its own.
  bool closed() const noexcept { return closed_; }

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
  JobPartTimes parts_{};
  std::shared_ptr<ClosingUnits> units_;
  std::string worker_id_;
  QueueKind kind_ = QueueKind::Discovery;
  std::int64_t job_id_ = 0;
  bool closed_ = false;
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

}  // namespace corvantis::queue
