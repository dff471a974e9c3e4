// The task group and the stop-token waits: joins and stops are signalled, never polled.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "core/stop.hpp"
#include "core/task_group.hpp"

namespace corvantis {
namespace task_group_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// While every task and the join wait, nothing runs: no handler is woken in the window (a
// polling join or sleep would wake within it). Then one stop request ends the tasks, and the
// join completes through the last task's end.
TEST(TaskGroup, JoinAndStopAreSignalledNotPolled) {
  asio::io_context ioc;
  TaskGroup tasks(ioc.get_executor());
  std::stop_source stop;
  int slept_through = 0;
  for (int i = 0; i < 3; ++i) {
    tasks.spawn([](std::stop_token token, int& count) -> asio::awaitable<void> {
      if (co_await sleep_unless_stopped(std::chrono::hours(1), token)) ++count;
    }(stop.get_token(), slept_through));
  }
  tasks.spawn(wait_for_stop(stop.get_token()));
  bool joined = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await tasks.join();
    joined = true;
  }, asio::detached);
  ioc.poll();
  EXPECT_EQ(tasks.running(), 4u);
  EXPECT_EQ(ioc.run_one_for(100ms), 0u);

  std::thread([&] { stop.request_stop(); }).join();
  ioc.run();
  EXPECT_TRUE(joined);
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(slept_through, 0);
}

// Tasks that end on several threads at once: the join completes exactly when the last one has
// ended, and a join with nothing running completes at once.
TEST(TaskGroup, JoinsTasksEndingOnManyThreads) {
  asio::thread_pool pool(4);
  TaskGroup tasks(pool.get_executor());
  std::atomic<int> ended{0};
  for (int i = 0; i < 200; ++i) {
    tasks.spawn([](std::atomic<int>& count) -> asio::awaitable<void> {
      for (int k = 0; k < 3; ++k) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++count;
    }(ended));
  }
  asio::co_spawn(pool, tasks.join(), asio::use_future).get();
  EXPECT_EQ(ended.load(), 200);
  EXPECT_EQ(tasks.running(), 0u);
  asio::co_spawn(pool, tasks.join(), asio::use_future).get();
}

// The stop-token waits: a stop requested before the sleep ends it at once, a short sleep runs
// out, and a cancelled wait_for_stop ends with operation_aborted.
TEST(Stop, SleepAndWaitEndAsTheyShould) {
  asio::io_context ioc;
  std::stop_source stopped;
  stopped.request_stop();
  std::optional<bool> early, short_sleep;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    early = co_await sleep_unless_stopped(std::chrono::hours(1), stopped.get_token());
    short_sleep = co_await sleep_unless_stopped(1ms, std::stop_source().get_token());
    co_await wait_for_stop(stopped.get_token());  // already requested: at once
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(early, std::optional<bool>(false));
  EXPECT_EQ(short_sleep, std::optional<bool>(true));

  ioc.restart();
  std::stop_source never;
  asio::cancellation_signal cancel;
  std::string outcome = "pending";
  asio::co_spawn(ioc, wait_for_stop(never.get_token()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                     outcome = "completed";
                   } catch (const boost::system::system_error& err) {
                     outcome = err.code() == asio::error::operation_aborted ? "aborted" : err.what();
                   }
                 }));
  ioc.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(outcome, "aborted");
}

}  // namespace task_group_test
}  // namespace corvantis
