#include "core/async_lock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

namespace corvantis {
namespace async_lock_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// "held", "aborted" for a wait ended by cancellation, or the unexpected error.
std::string outcome_of(std::exception_ptr e) {
  if (!e) return "held";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted ? "aborted" : err.what();
  } catch (const std::exception& err) {
    return err.what();
  }
}

// Lets every ready coroutine run before the next step of a scenario.
asio::awaitable<void> yield_a_few() {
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
  ioc.poll();
  EXPECT_TRUE(order.empty());
  first.release();
  ioc.run();
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2, 3, 4));
  EXPECT_TRUE(lock.try_acquire().held());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex lock;
  int inside = 0, max_inside = 0, total = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i) {
    done.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto permit = co_await lock.acquire();
      max_inside = std::max(max_inside, ++inside);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++total;
      --inside;
    }, asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 200);
}

// A waiter cancelled while it waits leaves the line; one cancelled after the turn was handed to
// it (before it could run) passes the turn on. Either way the next waiter gets the permit and
// nobody keeps it afterwards.
TEST(AsyncMutex, ACancelledWaiterLeavesTheLineAndTheTurnGoesOn) {
  for (const bool handed_before_cancel : {false, true}) {
    SCOPED_TRACE(handed_before_cancel ? "cancelled after the turn was handed" : "cancelled while waiting");
    asio::io_context ioc;
    AsyncMutex lock;
    auto first = lock.try_acquire();
    asio::cancellation_signal cancel_a;
    std::string a = "pending", b = "pending";
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { auto permit = co_await lock.acquire(); },
                   asio::bind_cancellation_slot(cancel_a.slot(), [&](std::exception_ptr e) { a = outcome_of(e); }));
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto permit = co_await lock.acquire();
      co_await yield_a_few();
    }, [&](std::exception_ptr e) { b = outcome_of(e); });
    ioc.poll();
    ASSERT_EQ(lock.waiting(), 2u);

    // Emitted from inside the context, the cancellation takes effect before the waiter resumes.
    asio::post(ioc, [&] {
      if (handed_before_cancel) first.release();  // hands the turn to the first waiter
      cancel_a.emit(asio::cancellation_type::terminal);
    });
    ioc.poll();
    EXPECT_EQ(a, "aborted");
    if (!handed_before_cancel) {
      EXPECT_EQ(lock.waiting(), 1u);
      first.release();
    }
    ioc.run();
    EXPECT_EQ(a, "aborted");
    EXPECT_EQ(b, "held");
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.try_acquire().held());
  }
}

// A timed wait returns the permit when it comes in time, and nothing when it does not; the
// waiter that gave up is out of the line, so the permit is free again once released.
TEST(AsyncMutex, TimedAcquire) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool holder_lets_go;
    bool expect_permit;
  };
  for (const Case& c : {Case{"released in time", 10'000ms, true, true},
                        Case{"never released", 20ms, false, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    AsyncMutex lock;
    auto first = lock.try_acquire();
    std::optional<bool> got;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto permit = co_await lock.acquire_for(c.timeout);
      got = permit.has_value() && permit->held();
    }, asio::detached);
    if (c.holder_lets_go) {
      asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        co_await yield_a_few();
        first.release();
      }, asio::detached);
    }
    ioc.run();
    EXPECT_EQ(got, std::optional<bool>(c.expect_permit));
    EXPECT_EQ(lock.waiting(), 0u);
    first.release();
    EXPECT_TRUE(lock.try_acquire().held());
  }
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
  ioc.poll_one();
  ioc.poll_one();
  asio::co_spawn(ioc, writer("w"), asio::detached);  // waits for r1 and r2
  asio::co_spawn(ioc, reader("r3"), asio::detached);  // arrives after the writer: waits for it
  asio::co_spawn(ioc, reader("r4"), asio::detached);
  asio::co_spawn(ioc, writer("w2"), asio::detached);
  ioc.run();
  // r1 and r2 overlap; w runs alone after both; r3 and r4 then run together; w2 last.
  ASSERT_EQ(log.size(), 12u);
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
    bool write = i % 5 == 0;
    done.push_back(asio::co_spawn(pool, [&, write]() -> asio::awaitable<void> {
      if (write) {
        auto g = co_await lock.write();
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

// A writer that gives up while it waits behind a reader no longer holds back the readers that
// arrived after it: they join the reader in.
TEST(AsyncRwLock, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::optional<AsyncRwLock::ReadGuard> first;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { first = co_await lock.read(); }, asio::detached);
  ioc.poll();
  ioc.restart();  // the poll ran out of work
  ASSERT_TRUE(first && first->held());
  asio::cancellation_signal cancel_writer;
  std::string writer = "pending";
  bool late_reader_in = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { auto g = co_await lock.write(); },
                 asio::bind_cancellation_slot(cancel_writer.slot(), [&](std::exception_ptr e) { writer = outcome_of(e); }));
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.read();
    late_reader_in = true;
  }, asio::detached);
  ioc.poll();
  EXPECT_FALSE(late_reader_in);
  asio::post(ioc, [&] { cancel_writer.emit(asio::cancellation_type::terminal); });
  ioc.poll();
  EXPECT_EQ(writer, "aborted");
  EXPECT_TRUE(late_reader_in);  // while the first reader still holds the lock
  first.reset();
  ioc.run();
}

}  // namespace async_lock_test
}  // namespace corvantis
