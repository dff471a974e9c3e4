#include "testkit/run_until.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantis::testkit {
namespace run_until_test {

namespace asio = boost::asio;

// The context is stopped while the task is under way, as when another thread's late release of
// the context's last work lands after the task was spawned: the task is still run to its end.
TEST(RunUntil, AContextStoppedUnderTheTaskIsRestarted) {
  asio::io_context io;
  int steps = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        io.stop();
        ++steps;
        co_await asio::post(io, asio::use_awaitable);
        ++steps;
      },
      asio::detached);
  run_until(io, [&] { return steps == 2; });
  EXPECT_EQ(steps, 2);
}

}  // namespace run_until_test
}  // namespace corvantis::testkit
