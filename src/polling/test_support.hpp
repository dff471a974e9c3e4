// Test fixtures of the polling module: a queue that keeps its jobs in memory and can be told to
// refuse enqueues, for the chain tests that need no database. Only test binaries include it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "queue/store.hpp"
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
class MemoryQueue final : public queue::QueueStore {
 public:
  struct Enqueued {
    QueueKind kind;
    json::Value payload;
    std::int64_t id;
  };

  awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                 std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    if (failures_left_ > 0) {
      --failures_left_;
      throw Error("database is down");
    }
    const auto id = next_id_++;
    jobs_.push_back({kind, std::move(payload), id});
    co_return id;
  }
  void fail_next(int count) {
    std::lock_guard lock(mutex_);
    failures_left_ = count;
  }
  std::vector<Enqueued> jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
  }
  std::vector<Enqueued> jobs_of(QueueKind kind) const {
    std::vector<Enqueued> out;
    for (auto& j : jobs())
      if (j.kind == kind) out.push_back(j);
    return out;
  }

  awaitable<std::vector<queue::Job>> claim(QueueKind, std::string, std::int64_t) override { throw unused(); }
  awaitable<void> complete(std::int64_t) override { throw unused(); }
  awaitable<void> fail(std::int64_t, std::string) override { throw unused(); }
  awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds) override { throw unused(); }
  awaitable<bool> is_paused(QueueKind) override { throw unused(); }
  awaitable<void> set_paused(QueueKind, bool) override { throw unused(); }
  awaitable<std::optional<queue::Job>> get_job(std::int64_t) override { throw unused(); }
  awaitable<queue::QueueStats> queue_stats(QueueKind) override { throw unused(); }
  awaitable<std::optional<queue::JobState>> job_state(std::int64_t) override { throw unused(); }
  awaitable<void> set_job_result(std::int64_t, json::Value) override { throw unused(); }
  awaitable<bool> delete_job(std::int64_t) override { throw unused(); }
  awaitable<bool> cancel_pending_operator_action(std::int64_t) override { throw unused(); }
  awaitable<bool> pause_job(std::int64_t) override { throw unused(); }
  awaitable<bool> resume_job(std::int64_t) override { throw unused(); }
  awaitable<std::uint64_t> clear_jobs(QueueKind, std::optional<queue::JobState>) override { throw unused(); }
  awaitable<queue::JobPage> list_jobs(QueueKind, queue::JobFilter) override { throw unused(); }

 private:
  static Error unused() { return Error("not used by the polling tests"); }
  mutable std::mutex mutex_;
  std::vector<Enqueued> jobs_;
  std::int64_t next_id_ = 100;
  int failures_left_ = 0;
};

}  // namespace corvantis::polling::testing
