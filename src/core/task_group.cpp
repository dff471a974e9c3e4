/*
 * Counts tasks in a shared state and wakes joiners when the count falls to zero. spawn raises the
 * count, each task's completion handler lowers it, and join queues a ticket while it is above
 * zero. One mutex guards both count and queue.
 */
#include "core/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/wait_line.hpp"

namespace corvantis {

namespace asio = boost::asio;

struct TaskGroup::State {
  std::mutex mutex;
  std::size_t running = 0;
  // Joiners are handed nothing but the wake-up; one that leaves owes nothing back.
  WaitLine<std::monostate> joiners{mutex, nullptr};
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

void TaskGroup::spawn(asio::awaitable<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the task starts, so a join right after spawn cannot miss it.
    ++state_->running;
  }
  asio::co_spawn(executor_, std::move(task), [state = state_](std::exception_ptr) {
    std::lock_guard lock(state->mutex);
    if (--state->running > 0) return;
    while (!state->joiners.empty()) state->joiners.hand_front(std::monostate{});
  });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

asio::awaitable<void> TaskGroup::join() const { return wait_idle(state_); }

asio::awaitable<void> TaskGroup::wait_idle(std::shared_ptr<State> state) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<WaitLine<std::monostate>::Ticket> ticket;
  {
    std::lock_guard lock(state->mutex);
    // The test and the queueing share one lock; otherwise the last task could end between them and
    // the wake-up be lost.
    if (state->running > 0) ticket.emplace(state->joiners.join(executor));
  }
  if (ticket) co_await WaitLine<std::monostate>::wait(std::move(*ticket));
}

}  // namespace corvantis
