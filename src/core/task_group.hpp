// Background tasks started on one executor and counted until they end, so shutdown (and every
// test) can wait until none of them is left running before the executor or the database goes.
// Safe to use from any thread; the group's state outlives the object while tasks or joins run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace corvantis {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  // Starts `task`; whatever escapes it is dropped (the loops run here catch their own faults).
  void spawn(boost::asio::awaitable<void> task);
  std::size_t running() const;
  // Completes once no task of the group is running: woken by the last task's end, never by
  // polling. A cancelled join throws operation_aborted and leaves the tasks running.
  boost::asio::awaitable<void> join() const;

 private:
  struct State;
  // The coroutine behind join(): it holds the state, not the group object.
  static boost::asio::awaitable<void> wait_idle(std::shared_ptr<State> state);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace corvantis
