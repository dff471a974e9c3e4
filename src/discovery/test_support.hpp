// Test fixture of this module: a migrated SQLite database with the real queue, device and metric
// stores over it, fakes of the other stores and clients, and a clock whose sleeps return at
// once (or wait for the test). Only test binaries include this header.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/secret_testing.hpp"
#include "core/task_group.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "discovery/jobs.hpp"
#include "migration/test_support.hpp"
#include "queue/sql_store.hpp"
#include "queue/store.hpp"
#include "testkit/run_until.hpp"

namespace corvantis::discovery::testing {

using db::testing::quiet;
using db::testing::run;

// The real stores on one SQLite file.
struct Stores {
  boost::asio::io_context& io;
  db::testing::TempDir dir;
  db::Database database;
  secret::CipherHandle cipher = secret::testing::key(7);
  std::shared_ptr<queue::SqlQueueStore> queue;
  std::shared_ptr<devices::SqlMetricStore> metrics;
  std::shared_ptr<devices::SqlDeviceStore> devices;

  explicit Stores(boost::asio::io_context& i)
      : io(i), database(migration::testing::migrated_sqlite(io, dir.path / "d.db")) {
    queue = std::make_shared<queue::SqlQueueStore>(database);
    metrics = devices::SqlMetricStore::create(database);
    devices = std::make_shared<devices::SqlDeviceStore>(
        devices::SqlDeviceStore(database, metrics, nullptr).with_secret_key(cipher));
  }

  // "<dedupe key or -> <payload>" of every job of the kind, oldest first.
  std::vector<std::string> jobs(std::string_view kind, std::string_view state = "") {
    return run(io, [&]() -> db::awaitable<std::vector<std::string>> {
      std::string sql = "SELECT COALESCE(dedupe_key, '-'), payload FROM jobs WHERE queue_type = '" + std::string(kind) + "'";
      if (!state.empty()) sql += " AND state = '" + std::string(state) + "'";
      auto rows = co_await database.query(sql + " ORDER BY id");
      std::vector<std::string> out;
      for (const auto& r : rows)
        out.push_back(r.get<std::string>(std::size_t{0}) + " " + r.get<db::Json>(std::size_t{1}).text);
      co_return out;
    });
  }
  // Claims every pending job of the kind (as a worker would) and answers them.
  std::vector<queue::Job> claim(QueueKind kind) {
    return run(io, [&]() { return queue->claim(kind, "test-worker", 100); });
  }
  void complete(const queue::Job& job) {
    run(io, [&]() { return queue->complete(job.id); });
  }
};

// A queue that fails every enqueue, or answers slowly while counting how many wait at once.
struct ScriptedQueue final : queue::QueueStore {
  bool failing = false;
  std::chrono::milliseconds delay{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> enqueues{0};
  // Answers "absorbed" (no id) this many times before ids come.
  std::atomic<int> absorb{0};
  // Fails the first enqueues of a kind, this many of each.
  std::map<QueueKind, int> fail_first;
  std::vector<std::pair<QueueKind, std::string>> landed;  // the enqueues that succeeded
  std::mutex mu;
  std::vector<std::pair<QueueKind, std::string>> seen;  // kind and payload text

  queue::awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                        std::optional<std::string>) override {
    ++enqueues;
    const int now = ++in_flight;
    for (int seen_most = most_in_flight; now > seen_most && !most_in_flight.compare_exchange_weak(seen_most, now);) {
    }
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --in_flight;
    {
      std::lock_guard lock(mu);
      seen.emplace_back(kind, json::write(payload));
    }
    bool fails = failing;
    {
      std::lock_guard lock(mu);
      if (auto it = fail_first.find(kind); it != fail_first.end() && it->second > 0) {
        --it->second;
        fails = true;
      }
      if (!fails) landed.emplace_back(kind, json::write(payload));
    }
    if (fails) throw Error("queue unavailable");
    if (absorb > 0) {
      --absorb;
      co_return std::nullopt;
    }
    co_return enqueues.load();
  }
  queue::awaitable<std::vector<queue::Job>> claim(QueueKind, std::string, std::int64_t) override { co_return std::vector<queue::Job>{}; }
  queue::awaitable<void> complete(std::int64_t) override { co_return; }
  queue::awaitable<void> fail(std::int64_t, std::string) override { co_return; }
  queue::awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds) override { co_return 0; }
  queue::awaitable<bool> is_paused(QueueKind) override { co_return false; }
  queue::awaitable<void> set_paused(QueueKind, bool) override { co_return; }
  queue::awaitable<std::optional<queue::Job>> get_job(std::int64_t) override { co_return std::nullopt; }
  queue::awaitable<queue::QueueStats> queue_stats(QueueKind) override { co_return queue::QueueStats{}; }
  queue::awaitable<std::optional<queue::JobState>> job_state(std::int64_t) override { co_return std::nullopt; }
  queue::awaitable<void> set_job_result(std::int64_t, json::Value) override { co_return; }
  queue::awaitable<bool> delete_job(std::int64_t) override { co_return false; }
  queue::awaitable<bool> cancel_pending_operator_action(std::int64_t) override { co_return false; }
  queue::awaitable<bool> pause_job(std::int64_t) override { co_return false; }
  queue::awaitable<bool> resume_job(std::int64_t) override { co_return false; }
  queue::awaitable<std::uint64_t> clear_jobs(QueueKind, std::optional<queue::JobState>) override { co_return 0; }
  queue::awaitable<queue::JobPage> list_jobs(QueueKind, queue::JobFilter) override { co_return queue::JobPage{}; }
};

// Sleeps return at once, recording what was asked; `now` is settable.
struct InstantClock final : journal::LoopClock {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  journal::Timestamp at = std::chrono::system_clock::now();
  // After this many sleeps every further sleep answers "stopped".
  std::size_t sleeps_allowed = SIZE_MAX;
  journal::Timestamp now() override { return at; }
  db::awaitable<bool> sleep(std::chrono::milliseconds d, std::stop_token stop) override {
    std::size_t n;
    {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      n = sleeps.size();
    }
    co_return !stop.stop_requested() && n <= sleeps_allowed;
  }
};

// A configuration store that lists what the test put in it, or fails.
struct ListedConfigs final : config_store::DiscoveryConfigStore {
  std::vector<config_store::DiscoveryConfig> configs;
  bool fail = false;
  db::awaitable<std::vector<config_store::DiscoveryConfig>> list() override {
    if (fail) throw Error("database unavailable");
    co_return configs;
  }
  db::awaitable<void> save(config_store::DiscoveryConfig) override { co_return; }
  db::awaitable<void> remove(std::string) override { co_return; }
};

// Runs the task `f` makes until it has ended, leaving whatever else is pending on the context
// (a chain sleeping towards its next job) where it is.
template <class F>
auto run_task(boost::asio::io_context& io, F&& f) {
  auto future = boost::asio::co_spawn(io, f(), boost::asio::use_future);
  testkit::run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

// The process's chains over `queue`, whose retries sleep through `clock` (at once, recorded).
inline chains::DeviceChainsHandle chains_on(boost::asio::io_context& io, std::shared_ptr<queue::QueueStore> queue,
                                            std::shared_ptr<journal::LoopClock> clock) {
  return chains::DeviceChains::create(
      std::move(queue), io.get_executor(),
      [clock = std::move(clock)](std::chrono::nanoseconds wait, std::stop_token stop) {
        return clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait), std::move(stop));
      });
}

}  // namespace corvantis::discovery::testing
