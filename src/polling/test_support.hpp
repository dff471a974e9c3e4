// Test fixtures of the polling module: a queue that keeps its jobs in memory, for the tests that
// need no database. Only test binaries include it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "chains/test_support.hpp"
#include "testkit/run_until.hpp"

namespace corvantis::polling::testing {

// Runs `task` until it is done, leaving whatever it started (a chain's sleeping re-arm) pending
// on the context.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  testkit::run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

// Only enqueue is real; everything else is never called by the code under test.
using MemoryQueue = chains::testing::MemoryQueue;

}  // namespace corvantis::polling::testing
