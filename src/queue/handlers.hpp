// The job-handler table: each kind's handler entry point bound with its shared state, and the
// dispatch of a job to its own kind's entry point. Start-up fills one table before the worker
// pools start; afterwards it is only read, from any number of workers at once.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/types.hpp"
#include "queue/store.hpp"
#include "queue/worker.hpp"

namespace corvantis::queue {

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
