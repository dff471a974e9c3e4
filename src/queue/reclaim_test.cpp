// A worker process that dies mid-batch loses nothing: another process reclaims its stale
// leases and runs every job it had claimed, each once.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/pools.hpp"
#include "queue/sql_store.hpp"

extern char** environ;

namespace corvantis::queue {
namespace reclaim_test {

using namespace std::chrono_literals;
using db::Backend;
using db::testing::run;

db::PoolOptions quiet() {
  db::PoolOptions o;
  o.max_connections = 4;
  o.log_statements = false;
  return o;
}

// The helper process with its standard output on a pipe; killed and reaped on destruction.
class Helper {
 public:
  explicit Helper(const std::string& url) {
    int fds[2];
    if (::pipe(fds) != 0) throw Error("pipe failed");
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = QUEUE_CLAIM_HELPER, kind = "dedup", address = url;
    char* argv[] = {path.data(), address.data(), kind.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw Error("cannot start " + path);
  }
  ~Helper() {
    kill();
    ::close(out_);
  }

  // The first line the helper writes, or "" when none comes within the wait.
  std::string read_line(std::chrono::milliseconds wait) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      if (::read(out_, &c, 1) != 1) return "";
      line.push_back(c);
    }
    line.pop_back();
    return line;
  }

  // SIGKILL: no handler, no destructor, no goodbye to the database.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class KillAndReclaimTest : public ::testing::TestWithParam<Backend> {};

TEST_P(KillAndReclaimTest, JobsOfAKilledWorkerRunOnceElsewhere) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  constexpr int kJobs = 20;
  std::vector<std::int64_t> ids;
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlQueueStore store(db);
    for (int i = 0; i < kJobs; ++i) {
      json::Object o;
      o.insert_or_assign("ip", json::Value("10.0.0." + std::to_string(i)));
      ids.push_back(*co_await store.enqueue(QueueKind::Dedup, json::Value(std::move(o)), std::nullopt));
    }
  });

  // The helper claims a batch of 8, starts the first job and hangs in it, with the next batch
  // of 8 claimed beside it; then it is killed holding both.
  Helper helper(url);
  const auto line = helper.read_line(30s);
  ASSERT_EQ(line, "running " + std::to_string(ids.front()));
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    std::int64_t held = 0;
    for (int i = 0; i < 200 && held < 16; ++i) {  // bounds a broken run only
      auto row = co_await db.query_one(
          "SELECT COUNT(*) FROM jobs WHERE state = 'in_progress' AND locked_by = 'dedup-0'");
      held = row.get<std::int64_t>(std::size_t{0});
      if (held < 16) {
        t.expires_after(50ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
    EXPECT_EQ(held, 16);
  });
  helper.kill();

  // This process's pool runs the free jobs at once and the killed worker's after their lease
  // is a second old.
  std::mutex mu;
  std::map<std::int64_t, int> ran;
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    auto store = std::make_shared<SqlQueueStore>(db);
    auto registry = std::make_shared<WorkerStatusRegistry>();
    JobHandler handler = [&](Job job) -> awaitable<void> {
      std::lock_guard lock(mu);
      ++ran[job.id];
      co_return;
    };
    bootstrap::ReclaimConfig reclaim;
    reclaim.stale_after_secs = 1;
    reclaim.check_interval_secs = 1;
    TaskGroup tasks(co_await boost::asio::this_coro::executor);
    std::stop_source stop;
    start_reclaim(tasks, store, reclaim, stop.get_token());
    tasks.spawn(worker_pool_run(QueueKind::Dedup, 2, 50ms, store, registry, handler, stop.get_token()));

    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    std::int64_t left = kJobs;
    for (int i = 0; i < 300 && left > 0; ++i) {  // bounds a broken run only
      t.expires_after(50ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      auto row = co_await db.query_one("SELECT COUNT(*) FROM jobs");
      left = row.get<std::int64_t>(std::size_t{0});
    }
    EXPECT_EQ(left, 0) << "jobs left in the table";
    stop.request_stop();
    co_await tasks.join();
  });

  std::lock_guard lock(mu);
  EXPECT_EQ(ran.size(), static_cast<std::size_t>(kJobs));
  for (auto id : ids) EXPECT_EQ(ran[id], 1) << "job " << id;
}

INSTANTIATE_TEST_SUITE_P(Backends, KillAndReclaimTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace reclaim_test
}  // namespace corvantis::queue
