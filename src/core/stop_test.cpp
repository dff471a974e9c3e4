// Sleeps that a stop request ends, on an I/O context run by several threads: the request wakes
// the sleeper from the requesting thread while the sleep's own deadline may pass on another.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/signal_wait.hpp"
#include "core/stop.hpp"

namespace corvantis {
namespace stop_test {

// An I/O context run by four threads until join().
struct FourThreads {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;

  FourThreads() {
    for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io.run(); });
  }
  ~FourThreads() { join(); }
  void join() {
    work.reset();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// A stop request lands just as the sleep's deadline passes, thousands of times over: the wake
// and the deadline race to end one wait on four threads. Each wait ends exactly once, and no
// part of an ended wait is touched afterwards (the sanitizer builds check that: a wait raced
// as `receive || timer` had one side cancel the other while that side freed its cancellation
// handler on another thread).
TEST(SleepUnlessStopped, AStopAtTheDeadlineFromAnotherThreadEndsTheWaitOnce) {
  FourThreads pool;
  auto& io = pool.io;
  constexpr int kWaits = 3000;
  std::atomic<int> ended{0};
  for (int i = 0; i < kWaits; ++i) {
    const auto at = std::chrono::microseconds(i % 300);
    std::stop_source stop;
    std::promise<void> done;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await sleep_unless_stopped(at, stop.get_token());
          ++ended;
        },
        [&](std::exception_ptr) { done.set_value(); });
    std::this_thread::sleep_for(at);
    stop.request_stop();
    done.get_future().wait();
  }
  pool.join();
  EXPECT_EQ(ended.load(), kWaits);
}

// The same race for a signal with a deadline (a ping's reply, a turn at the database's
// writer): a signal sent from another thread just as the deadline passes. Each wait ends once,
// with the signal or timed_out; a signal that came first is never reported as a timeout.
TEST(ReceiveUntil, ASignalAtTheDeadlineFromAnotherThreadEndsTheWaitOnce) {
  FourThreads pool;
  auto& io = pool.io;
  constexpr int kWaits = 3000;
  std::atomic<int> signalled{0};
  std::atomic<int> timed_out{0};
  std::atomic<int> wrong{0};
  for (int i = 0; i < kWaits; ++i) {
    const auto at = std::chrono::microseconds(i % 300);
    auto channel = std::make_shared<SignalChannel>(io.get_executor(), 1);
    std::promise<void> done;
    // Every seventh is sent before the wait begins: the message waits in the channel.
    const bool sent_early = i % 7 == 0 && channel->try_send(boost::system::error_code{});
    boost::asio::co_spawn(
        io,
        [&, channel]() -> boost::asio::awaitable<void> {
          const auto ec = co_await receive_until(channel, *channel, std::chrono::steady_clock::now() + at);
          if (!ec) ++signalled;
          else if (ec == boost::asio::error::timed_out) ++timed_out;
          else ++wrong;
          if (ec && sent_early) ++wrong;
        },
        [&](std::exception_ptr) { done.set_value(); });
    if (!sent_early) {
      std::this_thread::sleep_for(at);
      channel->try_send(boost::system::error_code{});
    }
    done.get_future().wait();
  }
  pool.join();
  EXPECT_EQ(signalled + timed_out, kWaits);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(signalled.load(), kWaits / 7);
}

}  // namespace stop_test
}  // namespace corvantis
