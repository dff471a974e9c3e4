// The runtime's threads for blocking database calls: dropped, they wait for every call in flight.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "db/blocking.hpp"
#include "db/detail.hpp"

namespace corvantis::db {
namespace blocking_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The runtime stops while a call runs: the call still finishes before the runtime's context is
// destroyed (its completion is dropped with the context, never posted into freed memory), and
// calls made afterwards run on the default threads.
TEST(BlockingThreads, ACallInFlightFinishesBeforeTheRuntimeGoes) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  bool resumed = false;
  {
    asio::io_context runtime;
    BlockingThreads blocking(2);
    asio::co_spawn(
        runtime,
        [&]() -> awaitable<void> {
          auto slow = [&] {
            started = true;
            std::this_thread::sleep_for(200ms);
            finished = true;
          };
          co_await detail::run_blocking(std::move(slow));
          resumed = true;
        },
        asio::detached);
    while (!started) runtime.run_one_for(10ms);
    runtime.stop();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);

  asio::io_context later;
  int answer = 0;
  asio::co_spawn(
      later, [&]() -> awaitable<void> { answer = co_await detail::run_blocking([] { return 42; }); }, asio::detached);
  later.run();
  EXPECT_EQ(answer, 42);
}

}  // namespace blocking_test
}  // namespace corvantis::db
