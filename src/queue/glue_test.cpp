// Handler glue: the spread of recurring intervals, entry points bound with their state, and the
// dispatch of a job to its own kind's entry point.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <set>

#include "db/test_support.hpp"
#include "queue/glue.hpp"

namespace corvantis::queue {
namespace {

using namespace std::chrono_literals;
using db::testing::run;

// Each interval with the lowest and highest delay it may give; for short spreads every value in
// between must come up within the draws, both ends included.
TEST(JitteredInterval, AddsUpToATenthInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds low, high;
    bool every_value;
  };
  const Case cases[] = {
      {0ms, 0ms, 1ms, true},
      {-5s, 0ms, 1ms, true},  // a negative interval counts as zero
      {9ms, 9ms, 10ms, true},
      {10ms, 10ms, 11ms, true},
      {20ms, 20ms, 22ms, true},
      {1s, 1000ms, 1100ms, true},
      {1500us, 1500us, 2500us, true},  // the fraction of a millisecond is kept, the spread is whole
      {5s, 5000ms, 5500ms, false},
      {300s, 300s, 330s, false},
  };
  for (const auto& c : cases) {
    std::set<std::chrono::nanoseconds::rep> seen;
    for (int i = 0; i < 20000; ++i) {
      const auto d = jittered_interval(c.interval);
      ASSERT_GE(d, c.low) << c.interval.count();
      ASSERT_LE(d, c.high) << c.interval.count();
      ASSERT_EQ((d - c.low) % 1ms, 0ns) << "spread not whole milliseconds for " << c.interval.count();
      seen.insert(d.count());
    }
    if (c.every_value) {
      EXPECT_EQ(seen.size(), static_cast<std::size_t>((c.high - c.low) / 1ms + 1)) << c.interval.count();
    }
  }
}

TEST(JitteredInterval, SaturatesInsteadOfOverflowing) {
  const auto max = std::chrono::nanoseconds::max();
  EXPECT_EQ(jittered_interval(max), max);
  for (int i = 0; i < 1000; ++i) {
    const auto d = jittered_interval(max - 1ms);
    EXPECT_GE(d, max - 1ms);
  }
}

struct Counter {
  int runs = 0;
  std::vector<std::int64_t> ids;
};

awaitable<void> count_run(Counter& state, Job job) {
  ++state.runs;
  state.ids.push_back(job.id);
  if (job.id < 0) throw Error(std::vector<std::string>{"outer", "cause"});
  co_return;
}

Job job_of(QueueKind kind, std::int64_t id) {
  Job j;
  j.id = id;
  j.queue = kind;
  return j;
}

// The entry point owns the job and its state reference: nothing runs before the await, the
// operation outlives the handler object that made it, and a failure comes back unchanged.
TEST(BindHandler, OperationIsLazySelfContainedAndPassesOutcomesThrough) {
  boost::asio::io_context io;
  auto state = std::make_shared<Counter>();
  run(io, [&]() -> awaitable<void> {
    std::optional<JobHandler> handler = bind_handler(state, count_run);
    auto op = (*handler)(job_of(QueueKind::Dedup, 7));
    auto failing = (*handler)(job_of(QueueKind::Dedup, -1));
    EXPECT_EQ(state->runs, 0);
    EXPECT_EQ(state.use_count(), 4);  // the test, the handler and two operations
    handler.reset();
    co_await std::move(op);
    EXPECT_EQ(state->runs, 1);
    EXPECT_EQ(state->ids, std::vector<std::int64_t>{7});
    try {
      co_await std::move(failing);
      ADD_FAILURE() << "the handler's error was lost";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "cause"}));
    }
  });
  EXPECT_EQ(state.use_count(), 1);
}

TEST(JobHandlers, DispatchesEveryKindToItsOwnEntryPoint) {
  boost::asio::io_context io;
  JobHandlers handlers;
  std::map<QueueKind, std::shared_ptr<Counter>> states;
  for (auto kind : kAllQueueKinds) {
    if (kind == QueueKind::Dedup) continue;
    states[kind] = std::make_shared<Counter>();
    handlers.bind(kind, states[kind], count_run);
  }
  EXPECT_EQ(handlers.first_missing(), QueueKind::Dedup);
  EXPECT_EQ(handlers.find(QueueKind::Dedup), nullptr);

  run(io, [&]() -> awaitable<void> {
    std::int64_t id = 100;
    for (auto kind : kAllQueueKinds) {
      if (kind != QueueKind::Dedup) co_await handlers.dispatch(job_of(kind, id++));
    }
    try {
      co_await handlers.dispatch(job_of(QueueKind::Dedup, 1));
      ADD_FAILURE() << "a kind without a handler ran";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "no handler for job kind 'dedup'");
    }
  });
  std::int64_t id = 100;
  for (auto kind : kAllQueueKinds) {
    if (kind == QueueKind::Dedup) continue;
    EXPECT_EQ(states[kind]->ids, std::vector<std::int64_t>{id++}) << as_str(kind);
  }

  handlers.set(QueueKind::Dedup, [](Job) -> awaitable<void> { co_return; });
  EXPECT_EQ(handlers.first_missing(), std::nullopt);
}

}  // namespace
}  // namespace corvantis::queue
