#include "db/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantis::db::testing {
namespace test_support_test {

namespace asio = boost::asio;

// The context is stopped while the task is under way, as when a blocking thread's stop (it let
// go of the context's last work after an earlier task ended) lands after the run began: the task
// still runs to its end and its result is answered.
TEST(TestRun, AStopUnderTheTaskDoesNotCutTheRunShort) {
  asio::io_context io;
  int steps = 0;
  run(io, [&]() -> awaitable<void> {
    io.stop();
    ++steps;
    co_await asio::post(io, asio::use_awaitable);
    ++steps;
  });
  EXPECT_EQ(steps, 2);
  const int answer = run(io, [&]() -> awaitable<int> {
    io.stop();
    co_await asio::post(io, asio::use_awaitable);
    co_return 42;
  });
  EXPECT_EQ(answer, 42);
}

// A task whose wait is dropped unanswered can never end: the run fails instead of answering
// nothing.
TEST(TestRun, ATaskThatCanNoLongerEndFails) {
  asio::io_context io;
  auto never = [] {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>([](auto handler) { (void)handler; },
                                                                       asio::use_awaitable);
  };
  EXPECT_THROW(run(io, [&]() -> awaitable<void> { co_await never(); }), std::runtime_error);
}

}  // namespace test_support_test
}  // namespace corvantis::db::testing
