/*
 * Checks the order and the exclusion of the two coroutine locks. The order tests run on an
 * io_context in one thread, where the sequence of grants can be compared with an expected list;
 * the exclusion tests put hundreds of coroutines on a pool of four threads and count who is
 * inside. Holders suspend while they have the lock, which gives the others a chance to run and to
 * expose a broken one.
 */
#include "http/sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace corvantis::http {
namespace {

namespace asio = boost::asio;

// Lets every ready coroutine run before the next step of a scenario.
asio::awaitable<void> yield_a_few() {
  // Each post puts the coroutine behind the work that is already queued, so the others move on by
  // a step in every one of the eight rounds.
  for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, WaitersGetThePermitInArrivalOrder) {
  asio::io_context ioc;
  AsyncMutex lock;
  std::vector<int> order;
  auto first = lock.try_acquire();
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(lock.try_acquire().held());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
      auto permit = co_await lock.acquire();
      order.push_back(i);
      co_await yield_a_few();  // hold it across suspensions
    }, asio::detached);
  }
  // Runs until nothing is ready: all five coroutines now wait in the order they were spawned,
  // while `first` still has the permit.
  ioc.poll();
  EXPECT_TRUE(order.empty());
  first.release();
  ioc.run();
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2, 3, 4));
  // The last holder found nobody waiting, so the lock must be free again.
  EXPECT_TRUE(lock.try_acquire().held());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex lock;
  // Plain ints are enough, because the coroutines touch them only with the permit held and the
  // test reads them after every future is done.
  int inside = 0, max_inside = 0, total = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i) {
    done.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto permit = co_await lock.acquire();
      max_inside = std::max(max_inside, ++inside);
      // Frees the thread while the permit is held; with a failing lock another coroutine could now
      // raise `inside` to 2.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++total;
      --inside;
    }, asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 200);
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterGoesBeforeLaterReaders) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::vector<std::string> log;
  auto reader = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.read();
    log.push_back(name + "+");
    co_await yield_a_few();
    log.push_back(name + "-");
  };
  auto writer = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.write();
    log.push_back(name + "+");
    co_await yield_a_few();
    log.push_back(name + "-");
  };
  asio::co_spawn(ioc, reader("r1"), asio::detached);
  asio::co_spawn(ioc, reader("r2"), asio::detached);
  // Two single steps let r1 and r2 start before the writer is even spawned.
  ioc.poll_one();
  ioc.poll_one();
  asio::co_spawn(ioc, writer("w"), asio::detached);  // waits for r1 and r2
  asio::co_spawn(ioc, reader("r3"), asio::detached);  // arrives after the writer: waits for it
  asio::co_spawn(ioc, reader("r4"), asio::detached);
  asio::co_spawn(ioc, writer("w2"), asio::detached);
  ioc.run();
  // r1 and r2 overlap; w runs alone after both; r3 and r4 then run together; w2 last.
  ASSERT_EQ(log.size(), 12u);
  // Readers admitted together may finish in any order, hence the unordered match. That both "+"
  // entries come before any "-" proves the overlap.
  EXPECT_THAT(std::vector(log.begin(), log.begin() + 4), ::testing::UnorderedElementsAre("r1+", "r2+", "r1-", "r2-"));
  EXPECT_EQ(log[0].back(), '+');
  EXPECT_EQ(log[1].back(), '+');
  EXPECT_THAT(std::vector(log.begin() + 4, log.begin() + 6), ::testing::ElementsAre("w+", "w-"));
  EXPECT_THAT(std::vector(log.begin() + 6, log.begin() + 10), ::testing::UnorderedElementsAre("r3+", "r4+", "r3-", "r4-"));
  EXPECT_EQ(log[6].back(), '+');
  EXPECT_EQ(log[7].back(), '+');
  EXPECT_THAT(std::vector(log.begin() + 10, log.end()), ::testing::ElementsAre("w2+", "w2-"));
}

TEST(AsyncRwLock, WritersExcludeEveryoneAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> violated{false};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 300; ++i) {
    // Every fifth coroutine writes, which makes 60 writers among 240 readers.
    bool write = i % 5 == 0;
    done.push_back(asio::co_spawn(pool, [&, write]() -> asio::awaitable<void> {
      if (write) {
        auto g = co_await lock.write();
        // Counters go up after the lock is granted and down before the guard gives it back, so a
        // correct lock cannot be reported as violated.
        if (++writers != 1 || readers != 0) violated = true;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --writers;
      } else {
        auto g = co_await lock.read();
        ++readers;
        if (writers != 0) violated = true;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --readers;
      }
    }, asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_FALSE(violated);
}

}  // namespace
}  // namespace corvantis::http
