// What a worker lends the handler of the job it runs (`Job::turn`), and where the pool keeps
// the split of the time its workers hold their jobs. A job that runs outside a worker (an
// operator's "poll now" runs a metric poll's handler itself) has no turn: handlers take a null
// turn everywhere.
//
// A turn belongs to one job and is used by one coroutine at a time (the worker, then its
// handler, then the worker again); JobTimes is shared by every worker of a pool and may be used
// from any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/types.hpp"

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

class JobTurn {
 public:
  void add(JobPart part, std::chrono::steady_clock::duration d) noexcept {
    parts_[static_cast<std::size_t>(part)] += d;
  }
  const JobPartTimes& parts() const noexcept { return parts_; }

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
  JobPartTimes parts_{};
};

}  // namespace corvantis::queue
