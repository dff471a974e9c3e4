// What binds the worker pools to the job handlers: each kind's handler entry point with its
// shared state, the table that dispatches a job to its kind's entry point, and the random
// spread the recurring job chains add to their intervals.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/types.hpp"
#include "queue/store.hpp"
#include "queue/worker.hpp"

namespace corvantis::queue {

// The interval plus a uniform draw of 0 to interval/10 whole milliseconds (at least 0 to 1 ms),
// so chains started together drift apart instead of hitting devices and the database in step.
// The draw comes from a generator of the calling thread. A negative interval counts as zero;
// the sum saturates at the largest representable duration.
std::chrono::nanoseconds jittered_interval(std::chrono::nanoseconds interval);

// The metric name under which service-check results are stored; the metric poll keeps it when
// it prunes stale metrics of a device whose profile defines service checks.
constexpr std::string_view service_checks_key() noexcept { return "service_checks"; }

namespace detail {
// The job and the state reference live in this coroutine's own frame, so the operation is
// self-contained and may be awaited on any thread, after the caller's objects are gone.
template <class State, class Run>
awaitable<void> run_bound(std::shared_ptr<State> state, Run run, Job job) {
  co_await run(*state, std::move(job));
}
}  // namespace detail

// A kind's handler entry point: `run(State&, Job)` bound with the kind's shared state. Each call
// moves the job into a fresh operation holding its own reference to the state; nothing of the
// handler runs until that operation is awaited, and its outcome is the handler's, unchanged.
template <class State, class Run>
  requires std::is_invocable_r_v<awaitable<void>, Run&, State&, Job>
JobHandler bind_handler(std::shared_ptr<State> state, Run run) {
  return [state = std::move(state), run = std::move(run)](Job job) {
    return detail::run_bound<State, Run>(state, run, std::move(job));
  };
}

// The handler entry point of every kind, each bound with its state.
class JobHandlers {
 public:
  void set(QueueKind kind, JobHandler handler) { table_[index(kind)] = std::move(handler); }
  template <class State, class Run>
  void bind(QueueKind kind, std::shared_ptr<State> state, Run run) {
    set(kind, bind_handler(std::move(state), std::move(run)));
  }

  // The kind's entry point, or null when none was set.
  const JobHandler* find(QueueKind kind) const noexcept {
    const auto& h = table_[index(kind)];
    return h ? &h : nullptr;
  }
  // The first kind, in index order, without an entry point.
  std::optional<QueueKind> first_missing() const noexcept;

  // Runs the job through its own kind's entry point; a kind without one fails the job with
  // "no handler for job kind '{kind}'".
  awaitable<void> dispatch(Job job) const;

 private:
  static std::size_t index(QueueKind kind) noexcept { return static_cast<std::size_t>(kind); }
  std::array<JobHandler, kQueueKindCount> table_;
};

}  // namespace corvantis::queue
