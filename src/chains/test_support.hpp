// Test fixtures of the chains and of the job handlers that use them: a queue that keeps its
// jobs in memory and can be told to refuse or absorb enqueues. Only test binaries include it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chains/device_chains.hpp"
#include "core/error.hpp"
#include "queue/store.hpp"

namespace corvantis::chains::testing {

// Only enqueue is real: it fails or absorbs (answers no id, as a live job holding the dedupe
// key does) the next enqueues when told to, and can be told to wait a turn of its executor as a
// database round trip would (so enqueues of callers running side by side overlap).
class MemoryQueue final : public queue::QueueStore {
 public:
  struct Enqueued {
    QueueKind kind;
    json::Value payload;
    std::optional<std::string> key;
    std::int64_t id;
  };

  awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                 std::optional<std::string> key) override {
    bool wait_a_turn = false;
    {
      std::lock_guard lock(mutex_);
      wait_a_turn = wait_a_turn_;
      most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    }
    if (wait_a_turn) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    --in_flight_;
    ++tries_;
    if (auto it = failures_left_.find(kind); it != failures_left_.end() && it->second > 0) {
      --it->second;
      throw Error("database is down");
    }
    if (absorb_left_ > 0) {
      --absorb_left_;
      co_return std::nullopt;
    }
    const auto id = next_id_++;
    jobs_.push_back({kind, std::move(payload), std::move(key), id});
    co_return id;
  }
  // Many at once, one by one (a failure leaves the ones before it queued); their sizes are kept.
  awaitable<std::vector<std::int64_t>> enqueue_unkeyed(QueueKind kind, std::vector<json::Value> payloads) override {
    {
      std::lock_guard lock(mutex_);
      unkeyed_batches_.push_back(payloads.size());
    }
    co_return co_await QueueStore::enqueue_unkeyed(kind, std::move(payloads));
  }
  std::vector<std::size_t> unkeyed_batches() const {
    std::lock_guard lock(mutex_);
    return unkeyed_batches_;
  }
  // The next `count` enqueues of `kind` fail.
  void fail_next(QueueKind kind, int count) {
    std::lock_guard lock(mutex_);
    failures_left_[kind] = count;
  }
  // Each enqueue waits a turn of its executor before it answers.
  void wait_a_turn_in_enqueue() {
    std::lock_guard lock(mutex_);
    wait_a_turn_ = true;
  }
  // The most enqueues that were under way at once.
  int most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
  }
  void absorb_next(int count) {
    std::lock_guard lock(mutex_);
    absorb_left_ = count;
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
  int tries() const {
    std::lock_guard lock(mutex_);
    return tries_;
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
  static Error unused() { return Error("not used by these tests"); }
  mutable std::mutex mutex_;
  std::vector<Enqueued> jobs_;
  std::int64_t next_id_ = 100;
  std::map<QueueKind, int> failures_left_;
  int absorb_left_ = 0;
  int tries_ = 0;
  bool wait_a_turn_ = false;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
  std::vector<std::size_t> unkeyed_batches_;
};

}  // namespace corvantis::chains::testing
