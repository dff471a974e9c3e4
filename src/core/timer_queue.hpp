// Many waits on one timer. A recurring per-device chain that waits for its next run costs one
// entry here (a deadline and a small callback) instead of a suspended coroutine with its own
// timer, wake-up channel and stop callback: with thousands of devices, those sleeping frames
// were most of the process's memory.
//
// A due callback runs on the queue's strand, one at a time, in deadline order (equal deadlines
// in the order they were scheduled). It must not block: one that has I/O to do spawns a
// coroutine for it. Once `stop` is requested, every pending callback is destroyed without
// running and later ones are dropped at once, as a sleeping coroutine ends on a stop request.
// A callback's captures live until it has run or been dropped; pending ones go with the I/O
// context. As any object bound to a context, the queue must be let go of before its context.
//
// Shared through std::shared_ptr; safe to use from any number of threads and coroutines at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace corvantis {

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::move_only_function<void()>;
  // Starts the loop that waits for the deadlines (a coroutine that runs while callbacks are
  // pending). An owner that must be able to wait until its sleepers are done (a task group's
  // join) spawns it into its own group; by default it is detached.
  using Spawn = std::function<void(boost::asio::awaitable<void>)>;

  static std::shared_ptr<TimerQueue> create(boost::asio::any_io_executor executor, std::stop_token stop = {},
                                            Spawn spawn = {});

  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue();

  // Runs `due` once `deadline` has passed (at once when it has), unless the stop comes first.
  void schedule_at(Clock::time_point deadline, Callback due);
  // The same `delay` from now; a delay beyond the clock's range waits as long as it can count.
  void schedule_after(Clock::duration delay, Callback due);

  // Callbacks scheduled and neither run nor dropped yet.
  std::size_t pending() const;

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  struct Entry {
    Clock::time_point deadline;
    std::uint64_t order = 0;
    Callback due;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const noexcept {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
    }
  };
  // Owned by the loop's frame: when the frame is destroyed without the loop having ended (its
  // I/O context went away), the pending callbacks go with it.
  struct Ticker {
    std::shared_ptr<TimerQueue> queue;
    bool finished = false;
    explicit Ticker(std::shared_ptr<TimerQueue> q) : queue(std::move(q)) {}
    Ticker(Ticker&& o) noexcept : queue(std::move(o.queue)), finished(o.finished) {}
    Ticker& operator=(Ticker&&) = delete;
    ~Ticker();
  };
  struct Private {};

 public:
  TimerQueue(Private, boost::asio::any_io_executor executor, std::stop_token stop, Spawn spawn);

 private:
  // The loop that waits for the earliest deadline; it runs while entries are pending.
  static boost::asio::awaitable<void> tick(Ticker ticker);
  // Takes every pending entry out (to be destroyed by the caller, outside the lock).
  std::vector<Entry> take_all_locked();
  void on_stop();
  void poke();

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::stop_token stop_;
  Spawn spawn_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;

  mutable std::mutex mutex_;
  std::vector<Entry> heap_;  // a min-heap on (deadline, order)
  std::uint64_t next_order_ = 0;
  bool ticking_ = false;
  // What the loop's timer waits for; an earlier entry wakes it.
  Clock::time_point armed_ = Clock::time_point::max();
  // The loop's timer while the loop runs; touched on the strand only.
  void* timer_ = nullptr;
};

using TimerQueueHandle = std::shared_ptr<TimerQueue>;

}  // namespace corvantis
