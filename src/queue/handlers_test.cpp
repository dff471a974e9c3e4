// The job-handler table: entry points bound with their state, and the dispatch of a job to its
// own kind's entry point.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include "db/test_support.hpp"
#include "queue/handlers.hpp"

namespace corvantis::queue {
namespace handlers_test {

using namespace std::chrono_literals;
using db::testing::run;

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

}  // namespace handlers_test
}  // namespace corvantis::queue
