// The timer queue that many sleeping chains share: order of the due callbacks, wake-ups by an
// earlier entry, callers on many threads, and what a stop or the end of the I/O context does to
// the callbacks still waiting (dropped, never run, their captures released).
#include "core/timer_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/task_group.hpp"
#include "testkit/io.hpp"

namespace corvantis {
namespace timer_queue_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = TimerQueue::Clock;

// Due callbacks run one at a time in deadline order, equal deadlines in the order they were
// scheduled, whatever threads run the context; one that throws does not keep the rest from
// running. The callbacks record without a lock of their own: they rely on the queue running
// them one at a time.
TEST(TimerQueue, RunsDueCallbacksOneAtATimeInDeadlineOrder) {
  asio::io_context io;
  auto queue = TimerQueue::create(io.get_executor());
  const auto base = Clock::now() - 1h;  // every entry is due when the loop first looks
  struct Case {
    int id;
    int offset_ms;
  };
  // Scheduled in this order; expected to run as 4 1 3 5 2 6 (0 throws after recording).
  const std::vector<Case> cases = {{2, 30}, {4, 0}, {0, 10}, {1, 10}, {3, 10}, {5, 20}, {6, 30}};
  std::vector<int> ran;
  for (const auto& c : cases) {
    queue->schedule_at(base + std::chrono::milliseconds(c.offset_ms), [&ran, id = c.id] {
      ran.push_back(id);
      if (id == 0) throw std::runtime_error("a failing callback");
    });
  }
  EXPECT_EQ(queue->pending(), cases.size());
  testkit::run_io(io);
  EXPECT_EQ(ran, (std::vector<int>{4, 0, 1, 3, 5, 2, 6}));
  EXPECT_EQ(queue->pending(), 0u);
}

// An entry earlier than the one the loop waits for wakes it: the loop sleeps towards an hour
// away when a due entry arrives from another handler, and that entry's callback ends the test
// by stopping the queue, which drops the hour-long one unrun (else the run would last the hour).
// Its captures are released, and later entries are dropped at once.
TEST(TimerQueue, EarlierEntryWakesTheLoopAndStopDropsTheRest) {
  asio::io_context io;
  std::stop_source stop;
  auto queue = TimerQueue::create(io.get_executor(), stop.get_token());
  auto capture = std::make_shared<int>(0);
  bool late_ran = false;
  queue->schedule_after(1h, [&late_ran, capture] { late_ran = true; });
  // The longest delay there is must not overflow the clock.
  queue->schedule_after(Clock::duration::max(), [&late_ran, capture] { late_ran = true; });
  EXPECT_EQ(capture.use_count(), 3);
  bool early_ran = false;
  // Posted twice so that the loop is waiting on its timer before the early entry comes.
  asio::post(io, [&] {
    asio::post(io, [&] {
      queue->schedule_at(Clock::now(), [&] {
        early_ran = true;
        std::thread([&stop] { stop.request_stop(); }).join();
      });
    });
  });
  testkit::run_io(io);
  EXPECT_TRUE(early_ran);
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(queue->pending(), 0u);
  EXPECT_EQ(capture.use_count(), 1) << "the dropped callbacks' captures are released";

  queue->schedule_at(Clock::now(), [&late_ran, capture] { late_ran = true; });
  EXPECT_EQ(queue->pending(), 0u);
  EXPECT_EQ(capture.use_count(), 1);
  io.restart();
  io.run();
  EXPECT_FALSE(late_ran);
}

// A queue made with its stop already requested schedules nothing.
TEST(TimerQueue, StoppedBeforeItIsMadeDropsEverything) {
  asio::io_context io;
  std::stop_source stop;
  stop.request_stop();
  auto queue = TimerQueue::create(io.get_executor(), stop.get_token());
  bool ran = false;
  queue->schedule_at(Clock::now() - 1s, [&ran] { ran = true; });
  EXPECT_EQ(queue->pending(), 0u);
  io.run();
  EXPECT_FALSE(ran);
}

// Many threads schedule while the context runs on several: each callback runs exactly once,
// the loop ends whenever it runs dry and the next entry starts it again, and nothing is left.
TEST(TimerQueue, CallersOnManyThreadsEachRunOnce) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < std::max(2u, testkit::io_threads()); ++i) runners.emplace_back([&io] { io.run(); });
  auto queue = TimerQueue::create(io.get_executor());

  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<int> runs(kThreads * kEach, 0);  // written on the queue's strand only
  std::atomic<int> done{0};
  std::promise<void> all_ran;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // Deadlines both behind and before what the loop waits for, some already past.
        const auto delay = std::chrono::microseconds((k * 7 + t * 13) % 2000) - 200us;
        queue->schedule_after(delay, [&, slot = t * kEach + k] {
          ++runs[slot];
          if (done.fetch_add(1) + 1 == kThreads * kEach) all_ran.set_value();
        });
        if (k % 50 == 0) std::this_thread::sleep_for(1ms);  // lets the loop run dry now and then
      }
    });
  }
  for (auto& c : callers) c.join();
  all_ran.get_future().wait();
  work.reset();
  for (auto& r : runners) r.join();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), kThreads * kEach);
  EXPECT_EQ(queue->pending(), 0u);
}

// An owner that spawns the loop into its own task group can wait for its sleepers: the join
// completes once the stop has dropped them, not before, and the context then runs dry.
TEST(TimerQueue, OwnersGroupJoinWaitsForTheSleepers) {
  asio::io_context io;
  TaskGroup tasks(io.get_executor());
  std::stop_source stop;
  auto queue = TimerQueue::create(io.get_executor(), stop.get_token(),
                                  [&tasks](asio::awaitable<void> loop) { tasks.spawn(std::move(loop)); });
  bool ran = false;
  queue->schedule_after(1h, [&ran] { ran = true; });
  bool joined = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await tasks.join();
    joined = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(joined);
  EXPECT_EQ(tasks.running(), 1u);

  std::thread([&stop] { stop.request_stop(); }).join();
  testkit::run_io(io);
  EXPECT_TRUE(joined);
  EXPECT_FALSE(ran);
  EXPECT_EQ(tasks.running(), 0u);
}

// When the I/O context goes away with callbacks pending, they go with it: their captures are
// released, and so is the queue once its owners have let go of it (before the context, as of any
// object bound to one): the waiting loop held it to the end, and nothing else did.
TEST(TimerQueue, ContextEndingDropsPendingCallbacksAndTheQueue) {
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<TimerQueue> left;
  {
    asio::io_context io;
    auto queue = TimerQueue::create(io.get_executor());
    left = queue;
    queue->schedule_after(1h, [capture] {});
    queue->schedule_after(2h, [capture] {});
    io.poll();  // the loop now waits for the first deadline
    EXPECT_EQ(capture.use_count(), 3);
    queue.reset();
    EXPECT_FALSE(left.expired());
  }
  EXPECT_EQ(capture.use_count(), 1);
  EXPECT_TRUE(left.expired());
}

}  // namespace timer_queue_test
}  // namespace corvantis
