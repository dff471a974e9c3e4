// The job queue store on real PostgreSQL, MariaDB and SQLite, on the schema the migrations build.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "db/joined_writes.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "json/write.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::queue {
namespace store_test {

using db::Backend;
using db::testing::run;

db::PoolOptions quiet(std::uint32_t connections = 4) {
  db::PoolOptions o;
  o.max_connections = connections;
  o.log_statements = false;
  return o;
}

// A JSON object from alternating keys and values (no initializer lists: g++ 12 cannot keep
// their arrays in a coroutine frame).
inline void put(json::Object&) {}
template <class V, class... Rest>
void put(json::Object& o, const std::string& key, V&& value, Rest&&... rest) {
  o.insert_or_assign(key, json::Value(std::forward<V>(value)));
  put(o, std::forward<Rest>(rest)...);
}
template <class... A>
json::Value obj(A&&... a) {
  json::Object o;
  put(o, std::forward<A>(a)...);
  return json::Value(std::move(o));
}

class QueueStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  boost::asio::io_context io;

  // A fresh migrated database and a store over it.
  template <class F>
  void with_store(F&& body) {
    CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
    run(io, [&]() -> db::awaitable<void> {
      auto db = co_await db::connect(url, quiet());
      co_await migration::run_pending(db);
      SqlQueueStore store(db);
      co_await body(store, db);
    });
  }
};

// Moves a job's timestamps into the past, as if it had been written then.
db::awaitable<void> age(db::Database& db, std::int64_t id, const char* column, std::chrono::seconds by) {
  db::Statement s(std::string("UPDATE jobs SET ") + column + " = ? WHERE id = ?");
  s.bind(std::chrono::system_clock::now() - by).bind(id);
  co_await db.execute(std::move(s));
}

db::awaitable<std::int64_t> count_rows(db::Database& db) {
  auto row = co_await db.query_one("SELECT COUNT(*) FROM jobs");
  co_return row.get<std::int64_t>(std::size_t{0});
}

TEST_P(QueueStoreTest, EnqueueDeduplicatesLiveJobsPerKindAndKey) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    auto first = co_await store.enqueue(QueueKind::Discovery, obj("ip", "10.0.0.1"), "10.0.0.1");
    EXPECT_TRUE(first.has_value());
    // Pending duplicate: dropped, no id.
    auto dup = co_await store.enqueue(QueueKind::Discovery, obj("ip", "10.0.0.1"), "10.0.0.1");
    EXPECT_FALSE(dup.has_value());
    // Same key under another kind, and no key at all, always insert.
    auto other = co_await store.enqueue(QueueKind::SnmpPoll, obj("ip", "10.0.0.1"), "10.0.0.1");
    EXPECT_TRUE(other.has_value());
    auto k1 = co_await store.enqueue(QueueKind::Discovery, obj("ip", "x"), std::nullopt);
    auto k2 = co_await store.enqueue(QueueKind::Discovery, obj("ip", "x"), std::nullopt);
    EXPECT_TRUE(k1 && k2 && *k1 != *k2);
    EXPECT_EQ(co_await count_rows(db), 4);

    // In progress still blocks; a failed job does not.
    auto claimed = co_await store.claim(QueueKind::Discovery, "discovery-0", 1);
    EXPECT_EQ(claimed.size(), 1u);
    auto while_running = co_await store.enqueue(QueueKind::Discovery, obj("ip", "10.0.0.1"), "10.0.0.1");
    EXPECT_FALSE(while_running.has_value());
    co_await db.execute(db::Statement("UPDATE jobs SET state = 'failed' WHERE id = ?").bind(*first));
    auto after_fail = co_await store.enqueue(QueueKind::Discovery, obj("ip", "10.0.0.1"), "10.0.0.1");
    EXPECT_TRUE(after_fail.has_value());

    auto job = co_await store.get_job(*after_fail);
    EXPECT_TRUE(job.has_value());
    if (!job) co_return;
    EXPECT_EQ(job->queue, QueueKind::Discovery);
    EXPECT_EQ(job->state, JobState::Pending);
    EXPECT_EQ(job->attempts, 0);
    EXPECT_EQ(job->max_attempts, 5);
    EXPECT_EQ(job->dedupe_key, std::string("10.0.0.1"));
    EXPECT_EQ(job->payload, obj("ip", "10.0.0.1"));
    EXPECT_FALSE(job->paused);
    EXPECT_FALSE(job->locked_by || job->locked_at || job->last_error || job->result);
  });
}

TEST_P(QueueStoreTest, OperatorActionRepeatWindow) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    const std::string dev = "0b7e2b8e-6f7e-4d1a-9a55-0d0f3a3c1e01";
    auto action = [&](const char* word) {
      return obj("action", word, "device_id", dev, "username", "admin");
    };
    auto a = co_await store.enqueue(QueueKind::OperatorAction, action("test"), dev);
    EXPECT_TRUE(a.has_value());
    // Live action blocks whatever the action.
    auto b = co_await store.enqueue(QueueKind::OperatorAction, action("backup"), dev);
    EXPECT_FALSE(b.has_value());

    // Finished: the same action stays refused within the window, a different one is accepted.
    auto claimed = co_await store.claim(QueueKind::OperatorAction, "operator_action-0", 8);
    EXPECT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed.at(0).max_attempts, 1);
    co_await store.complete(*a);
    auto same = co_await store.enqueue(QueueKind::OperatorAction, action("test"), dev);
    EXPECT_FALSE(same.has_value());
    auto different = co_await store.enqueue(QueueKind::OperatorAction, action("poll_now"), dev);
    EXPECT_TRUE(different.has_value());
    co_await db.execute(db::Statement("UPDATE jobs SET state = 'cancelled' WHERE id = ?").bind(*different));

    // Once the finished one is older than the window, the same action goes through.
    co_await age(db, *a, "created_at", std::chrono::seconds(31));
    auto later = co_await store.enqueue(QueueKind::OperatorAction, action("test"), dev);
    EXPECT_TRUE(later.has_value());

    // Without a key an action is always inserted.
    auto nokey = co_await store.enqueue(QueueKind::OperatorAction, action("test"), std::nullopt);
    EXPECT_TRUE(nokey.has_value());
  });
}

// Whether an earlier action of one state and age blocks the same action on the same key: a
// live one always does, a finished one only within the window, a cancelled one never.
TEST_P(QueueStoreTest, OperatorActionRepeatRuleByStateAndAge) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    struct Case {
      const char* state;
      bool aged;  // created before the window
      bool blocks;
    };
    const std::vector<Case> cases = {
        {"pending", false, true},    {"pending", true, true},     {"in_progress", false, true},
        {"in_progress", true, true}, {"done", false, true},       {"done", true, false},
        {"failed", false, true},     {"failed", true, false},     {"cancelled", false, false},
        {"cancelled", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
      // Named on each expectation, not by a scoped trace: gtest keeps its traces per thread,
      // and this body resumes on whichever of the test's I/O threads finished the last await.
      const std::string label = std::string(c.state) + (c.aged ? " after the window" : " within the window");
      const std::string dev = "0b7e2b8e-6f7e-4d1a-9a55-0d0f3a3c1e" + std::to_string(10 + n++);
      const auto action = obj("action", "test", "device_id", dev, "username", "admin");
      auto first = co_await store.enqueue(QueueKind::OperatorAction, action, dev);
      EXPECT_TRUE(first.has_value()) << label;
      if (!first) co_return;
      db::Statement set_state("UPDATE jobs SET state = ? WHERE id = ?");
      set_state.bind(std::string(c.state)).bind(*first);
      co_await db.execute(std::move(set_state));
      if (c.aged) co_await age(db, *first, "created_at", std::chrono::seconds(31));
      auto again = co_await store.enqueue(QueueKind::OperatorAction, action, dev);
      EXPECT_EQ(again.has_value(), !c.blocks) << label;
    }
  });
}

TEST_P(QueueStoreTest, ClaimTakesLowestUnpausedPendingJobsOfItsKind) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
      auto id = co_await store.enqueue(QueueKind::MetricPoll, obj("n", i), std::nullopt);
      ids.push_back(*id);
    }
    co_await store.enqueue(QueueKind::AlertEval, obj(), std::nullopt);
    co_await db.execute(db::Statement("UPDATE jobs SET paused = ? WHERE id = ?").bind(true).bind(ids[1]));

    EXPECT_TRUE((co_await store.claim(QueueKind::MetricPoll, "w", 0)).empty());
    EXPECT_TRUE((co_await store.claim(QueueKind::MetricPoll, "w", -3)).empty());

    auto got = co_await store.claim(QueueKind::MetricPoll, "metric_poll-3", 3);
    EXPECT_EQ(got.size(), 3u);
    if (got.size() != 3) co_return;
    EXPECT_EQ(got[0].id, ids[0]);
    EXPECT_EQ(got[1].id, ids[2]);
    EXPECT_EQ(got[2].id, ids[3]);
    for (const auto& j : got) {
      EXPECT_EQ(j.queue, QueueKind::MetricPoll);
      EXPECT_EQ(j.state, JobState::InProgress);
      EXPECT_EQ(j.attempts, 1);
      EXPECT_EQ(j.locked_by, std::string("metric_poll-3"));
      EXPECT_TRUE(j.locked_at.has_value());
      EXPECT_EQ(j.locked_at, j.updated_at);
    }

    // A paused queue claims nothing and changes nothing.
    co_await store.set_paused(QueueKind::MetricPoll, true);
    EXPECT_TRUE(co_await store.is_paused(QueueKind::MetricPoll));
    EXPECT_FALSE(co_await store.is_paused(QueueKind::AlertEval));
    EXPECT_TRUE((co_await store.claim(QueueKind::MetricPoll, "w", 8)).empty());
    auto still = co_await store.get_job(ids[4]);
    EXPECT_EQ(still->state, JobState::Pending);
    co_await store.set_paused(QueueKind::MetricPoll, false);
    auto rest = co_await store.claim(QueueKind::MetricPoll, "w", 8);
    EXPECT_EQ(rest.size(), 1u);
  });
}

TEST_P(QueueStoreTest, CompleteAndFailFollowTheAttemptLimit) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    auto id = *co_await store.enqueue(QueueKind::Dedup, obj(), std::nullopt);
    // Four failures retry with the lease cleared; the fifth marks it failed and keeps the lease.
    for (int run = 1; run <= 5; ++run) {
      auto got = co_await store.claim(QueueKind::Dedup, "dedup-0", 8);
      EXPECT_EQ(got.size(), 1u);
      co_await store.fail(id, "boom " + std::to_string(run));
      auto job = co_await store.get_job(id);
      EXPECT_EQ(job->attempts, run);
      EXPECT_EQ(job->last_error, "boom " + std::to_string(run));
      if (run < 5) {
        EXPECT_EQ(job->state, JobState::Pending);
        EXPECT_FALSE(job->locked_by.has_value());
        EXPECT_FALSE(job->locked_at.has_value());
      } else {
        EXPECT_EQ(job->state, JobState::Failed);
        EXPECT_EQ(job->locked_by, std::string("dedup-0"));
      }
    }
    EXPECT_TRUE((co_await store.claim(QueueKind::Dedup, "dedup-0", 8)).empty());

    // An operator action fails at its first failure.
    auto op = *co_await store.enqueue(QueueKind::OperatorAction, obj("action", "test"), std::nullopt);
    co_await store.claim(QueueKind::OperatorAction, "operator_action-0", 1);
    co_await store.fail(op, "unreachable");
    EXPECT_EQ((co_await store.get_job(op))->state, JobState::Failed);

    // Completing removes ordinary jobs; operator actions stay done with their lease.
    auto other = *co_await store.enqueue(QueueKind::Dedup, obj(), std::nullopt);
    co_await store.claim(QueueKind::Dedup, "dedup-1", 1);
    co_await store.complete(other);
    EXPECT_FALSE((co_await store.get_job(other)).has_value());

    auto op2 = *co_await store.enqueue(QueueKind::OperatorAction, obj("action", "backup"), std::nullopt);
    co_await store.claim(QueueKind::OperatorAction, "operator_action-0", 1);
    // An old finished action is purged by the next completion; a recent one stays.
    co_await age(db, op, "updated_at", std::chrono::hours(24 * 31));
    co_await store.complete(op2);
    auto done = co_await store.get_job(op2);
    EXPECT_EQ(done->state, JobState::Done);
    EXPECT_EQ(done->locked_by, std::string("operator_action-0"));
    EXPECT_FALSE((co_await store.get_job(op)).has_value());

    // Vanished ids: both succeed without effect.
    co_await store.complete(999999);
    co_await store.fail(999999, "x");
  });
}

TEST_P(QueueStoreTest, ReclaimReturnsOnlyStaleLeases) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    auto stale = *co_await store.enqueue(QueueKind::ReachabilityPoll, obj(), std::nullopt);
    auto fresh = *co_await store.enqueue(QueueKind::ReachabilityPoll, obj(), std::nullopt);
    auto nolock = *co_await store.enqueue(QueueKind::ReachabilityPoll, obj(), std::nullopt);
    co_await store.claim(QueueKind::ReachabilityPoll, "reachability_poll-0", 8);
    co_await age(db, stale, "locked_at", std::chrono::seconds(600));
    co_await age(db, fresh, "locked_at", std::chrono::seconds(100));
    co_await db.execute(db::Statement("UPDATE jobs SET locked_at = NULL, attempts = 5 WHERE id = ?").bind(nolock));
    co_await db.execute(db::Statement("UPDATE jobs SET attempts = 5 WHERE id = ?").bind(stale));

    EXPECT_EQ(co_await store.reclaim_stale(std::chrono::seconds(300)), 1u);
    auto back = co_await store.get_job(stale);
    EXPECT_EQ(back->state, JobState::Pending);
    EXPECT_FALSE(back->locked_by || back->locked_at);
    EXPECT_EQ(back->attempts, 5);
    EXPECT_EQ((co_await store.get_job(fresh))->state, JobState::InProgress);
    EXPECT_EQ((co_await store.get_job(nolock))->state, JobState::InProgress);
    // Reclaimed at its limit, it runs once more.
    auto again = co_await store.claim(QueueKind::ReachabilityPoll, "reachability_poll-1", 8);
    EXPECT_EQ(again.size(), 1u);

    // A duration reaching before 1970 is bounded, not an overflow.
    EXPECT_EQ(co_await store.reclaim_stale(std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 2)), 0u);
  });
}

TEST_P(QueueStoreTest, UnknownKindInARowFailsTheRead) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    auto id = *co_await store.enqueue(QueueKind::Discovery, obj(), std::nullopt);
    co_await db.execute(db::Statement("UPDATE jobs SET queue_type = 'Discovery', state = 'weird' WHERE id = ?").bind(id));
    std::string message;
    try {
      co_await store.get_job(id);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, std::string("unknown queue_type 'Discovery' in DB row"));
  });
}

TEST_P(QueueStoreTest, AdministrationCountsChangesAndClears) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    EXPECT_EQ(co_await store.queue_stats(QueueKind::Dedup), QueueStats{});
    auto a = *co_await store.enqueue(QueueKind::Dedup, obj(), std::nullopt);
    auto b = *co_await store.enqueue(QueueKind::Dedup, obj(), std::nullopt);
    auto c = *co_await store.enqueue(QueueKind::Dedup, obj(), std::nullopt);
    co_await store.claim(QueueKind::Dedup, "dedup-0", 1);  // a
    co_await db.execute(db::Statement("UPDATE jobs SET state = 'failed' WHERE id = ?").bind(b));
    EXPECT_TRUE(co_await store.pause_job(b));
    EXPECT_TRUE(co_await store.pause_job(b));
    EXPECT_FALSE(co_await store.pause_job(999999));
    co_await store.set_paused(QueueKind::Dedup, true);
    co_await store.set_paused(QueueKind::Dedup, true);
    auto one = co_await db.query_one("SELECT COUNT(*) FROM queue_control");
    EXPECT_EQ(one.get<std::int64_t>(std::size_t{0}), 1);
    QueueStats want{1, 1, 1, 1, true};
    EXPECT_EQ(co_await store.queue_stats(QueueKind::Dedup), want);
    EXPECT_TRUE(co_await store.resume_job(b));

    co_await db.execute(db::Statement("UPDATE jobs SET state = 'odd' WHERE id = ?").bind(c));
    EXPECT_EQ(co_await store.job_state(c), JobState::Pending);
    EXPECT_FALSE((co_await store.job_state(999999)).has_value());

    // Results only on operator actions; a missing id writes nothing.
    std::string refused;
    try {
      co_await store.set_job_result(a, obj("ok", true));
    } catch (const Error& e) {
      refused = e.what();
    }
    EXPECT_EQ(refused, std::string("result is only supported for operator actions"));
    co_await store.set_job_result(999999, obj());
    auto op = *co_await store.enqueue(QueueKind::OperatorAction, obj("action", "test"), std::nullopt);
    co_await store.set_job_result(op, obj("ok", true));
    EXPECT_EQ((co_await store.get_job(op))->result, obj("ok", true));

    // Cancelling: only a pending operator action.
    EXPECT_FALSE(co_await store.cancel_pending_operator_action(c));
    EXPECT_TRUE(co_await store.cancel_pending_operator_action(op));
    EXPECT_EQ(co_await store.job_state(op), JobState::Cancelled);
    EXPECT_FALSE(co_await store.cancel_pending_operator_action(op));

    EXPECT_EQ(co_await store.clear_jobs(QueueKind::Dedup, JobState::Failed), 1u);
    EXPECT_EQ(co_await store.clear_jobs(QueueKind::Dedup, std::nullopt), 2u);  // in progress included
    EXPECT_TRUE(co_await store.delete_job(op));
    EXPECT_FALSE(co_await store.delete_job(op));
  });
}

TEST_P(QueueStoreTest, ListJobsFiltersSearchesSortsAndPages) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(*co_await store.enqueue(QueueKind::Discovery, obj("ip", "10.9.9." + std::to_string(i)), std::nullopt));
    co_await store.enqueue(QueueKind::SnmpPoll, obj("ip", "10.9.9.1"), std::nullopt);
    co_await db.execute(db::Statement("UPDATE jobs SET attempts = 2, last_error = 'timeout 777' WHERE id = ? OR id = ?").bind(ids[1]).bind(ids[3]));

    auto ids_of = [](const JobPage& p) {
      std::vector<std::int64_t> out;
      for (const auto& j : p.jobs) out.push_back(j.id);
      return out;
    };
    struct Case {
      JobFilter filter;
      std::vector<std::int64_t> want;
      std::uint64_t total;
    };
    std::vector<Case> cases;
    auto f = [](std::optional<std::string> search, JobSort sort, bool desc, std::int64_t limit, std::int64_t offset) {
      JobFilter jf;
      jf.search = std::move(search);
      jf.sort = sort;
      jf.descending = desc;
      jf.limit = limit;
      jf.offset = offset;
      return jf;
    };
    cases.push_back({f(std::nullopt, JobSort::Id, false, 50, 0), ids, 5});
    cases.push_back({f(std::nullopt, JobSort::Attempts, true, 50, 0), {ids[1], ids[3], ids[0], ids[2], ids[4]}, 5});
    cases.push_back({f(std::nullopt, JobSort::Id, true, 2, 1), {ids[3], ids[2]}, 5});
    cases.push_back({f(std::nullopt, JobSort::Id, false, 0, 0), {}, 5});
    cases.push_back({f(std::nullopt, JobSort::Id, false, 10, 99), {}, 5});
    cases.push_back({f(std::string(" \u00a010.9.9.4\t"), JobSort::Id, false, 50, 0), {ids[4]}, 1});
    cases.push_back({f(std::string("777"), JobSort::Id, false, 50, 0), {ids[1], ids[3]}, 2});
    cases.push_back({f(std::string("%"), JobSort::Id, false, 50, -4), ids, 5});
    cases.push_back({f(std::string("  "), JobSort::Id, false, 50, 0), ids, 5});
    // Quotes in the term are data, never SQL.
    cases.push_back({f(std::string("' OR '1'='1"), JobSort::Id, false, 50, 0), {}, 0});
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto page = co_await store.list_jobs(QueueKind::Discovery, cases[i].filter);
      EXPECT_EQ(ids_of(page), cases[i].want) << "case " << i;
      EXPECT_EQ(page.total, cases[i].total) << "case " << i;
    }
    // A search for a digit sequence of an id finds that job.
    auto by_id = co_await store.list_jobs(QueueKind::Discovery, f(std::to_string(ids[2]), JobSort::Id, false, 50, 0));
    EXPECT_FALSE(by_id.jobs.empty());
    JobFilter failed_only;
    failed_only.state = JobState::Failed;
    auto none = co_await store.list_jobs(QueueKind::Discovery, failed_only);
    EXPECT_EQ(none.total, 0u);
  });
}

// An enqueue whose insert the database refuses fails loudly, writes nothing and leaves its key
// free: the next enqueue of that key is not blocked by a lock the failed one kept.
TEST_P(QueueStoreTest, AFailedKeyedEnqueueIsReportedAndFreesItsKey) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet(1));
    co_await migration::run_pending(db);
    const bool sqlite = db.backend() == Backend::Sqlite;
    if (sqlite) {
      co_await db.execute_script(
          "CREATE TRIGGER refuse_boom BEFORE INSERT ON jobs WHEN NEW.dedupe_key = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    } else {
      co_await db.execute_script(
          "ALTER TABLE jobs ADD CONSTRAINT refuse_boom CHECK (dedupe_key IS NULL OR dedupe_key <> 'boom')");
    }
    SqlQueueStore store(db);
    bool failed = false;
    try {
      co_await store.enqueue(QueueKind::Discovery, obj("ip", "10.9.9.9"), "boom");
    } catch (const Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << "a refused insert was reported as a duplicate";
    EXPECT_EQ(co_await count_rows(db), 0);
    co_await db.execute_script(sqlite ? "DROP TRIGGER refuse_boom" : "ALTER TABLE jobs DROP CONSTRAINT refuse_boom");

    // Another process's connection: a lock kept by the failed enqueue's session would stop it.
    auto other_db = co_await db::connect(url, quiet(1));
    SqlQueueStore other(other_db);
    auto id = co_await other.enqueue(QueueKind::Discovery, obj("ip", "10.9.9.9"), "boom");
    EXPECT_TRUE(id.has_value());
    EXPECT_EQ(co_await count_rows(db), 1);
  });
}

// Producers on their own connections enqueue the same keys at the same moments: each key ends up
// in exactly one row, the one producer that inserted it learns its id, and no enqueue fails
// (different keys never deadlock each other).
TEST_P(QueueStoreTest, ConcurrentEnqueuesOfOneKeyInsertOnce) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  constexpr int kProducers = 8;
  constexpr int kKeys = 20;
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet(1));
    co_await migration::run_pending(db);
  });

  boost::asio::thread_pool pool(kProducers);
  std::latch ready(kProducers);
  std::mutex mu;
  std::map<std::string, std::vector<std::int64_t>> inserted;  // key -> ids answered
  std::vector<std::future<void>> done;
  for (int p = 0; p < kProducers; ++p) {
    done.push_back(boost::asio::co_spawn(
        pool,
        [&]() -> db::awaitable<void> {
          auto db = co_await db::connect(url, quiet(1));
          SqlQueueStore store(db);
          ready.arrive_and_wait();
          for (int k = 0; k < kKeys; ++k) {
            const std::string ip = "10.0.0." + std::to_string(k);
            auto a = co_await store.enqueue(QueueKind::Discovery, obj("ip", ip), ip);
            const std::string device = "device-" + std::to_string(k);
            auto b = co_await store.enqueue(QueueKind::OperatorAction, obj("action", "test"), device);
            std::lock_guard lock(mu);
            if (a) inserted[ip].push_back(*a);
            if (b) inserted[device].push_back(*b);
          }
        },
        boost::asio::use_future));
  }
  for (auto& f : done) EXPECT_NO_THROW(f.get());

  EXPECT_EQ(inserted.size(), static_cast<std::size_t>(2 * kKeys));
  for (const auto& [key, ids] : inserted) EXPECT_EQ(ids.size(), 1u) << key;
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet(1));
    auto rows = co_await db.query("SELECT dedupe_key, id FROM jobs ORDER BY id");
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(2 * kKeys));
    for (const auto& r : rows) {
      const auto key = r.get<std::string>(std::size_t{0});
      const auto it = inserted.find(key);
      EXPECT_TRUE(it != inserted.end() && it->second == std::vector<std::int64_t>{r.get<std::int64_t>(std::size_t{1})})
          << key;
    }
  });
}

// Many workers on their own connections drain one kind; no job is handed out twice, and on
// the servers with row locks every job is handed out.
TEST_P(QueueStoreTest, ConcurrentClaimsNeverOverlap) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  constexpr int kJobs = 120;
  constexpr int kWorkers = 6;
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet(1));
    co_await migration::run_pending(db);
    SqlQueueStore store(db);
    for (int i = 0; i < kJobs; ++i) co_await store.enqueue(QueueKind::SnmpPoll, obj("i", i), std::nullopt);
  });

  boost::asio::thread_pool pool(kWorkers);
  std::mutex mu;
  std::map<std::int64_t, int> seen;
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWorkers; ++w) {
    done.push_back(boost::asio::co_spawn(
        pool,
        [&, w]() -> db::awaitable<void> {
          auto db = co_await db::connect(url, quiet(1));
          SqlQueueStore store(db);
          int empty_rounds = 0;
          while (empty_rounds < 3) {
            std::vector<Job> got;
            try {
              got = co_await store.claim(QueueKind::SnmpPoll, "snmp_poll-" + std::to_string(w), 8);
            } catch (const Error&) {
              // SQLite: the losing claim of an overlap fails and claims nothing.
              continue;
            }
            if (got.empty()) {
              ++empty_rounds;
              continue;
            }
            empty_rounds = 0;
            for (const auto& j : got) {
              std::lock_guard lock(mu);
              ++seen[j.id];
            }
            for (const auto& j : got) co_await store.complete(j.id);
          }
        },
        boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  // The database may still work on these threads after its last answer (a checkpoint it began
  // then, which comes back to them): the pool ends when that work has, not stopped under it.
  pool.join();
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << "job " << id;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
}

// The counts of a kind are of one moment: while jobs move from pending to in progress, every
// reading counts each job once.
TEST_P(QueueStoreTest, StatsCountEachJobOnceWhileClaimsRun) {
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  constexpr int kJobs = 300;
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlQueueStore store(db);
    for (int i = 0; i < kJobs; ++i) co_await store.enqueue(QueueKind::SnmpPoll, obj("i", i), std::nullopt);
  });

  boost::asio::thread_pool pool(2);
  std::atomic<bool> claiming{true};
  auto claimer = boost::asio::co_spawn(
      pool,
      [&]() -> db::awaitable<void> {
        auto db = co_await db::connect(url, quiet(1));
        SqlQueueStore store(db);
        while (!(co_await store.claim(QueueKind::SnmpPoll, "snmp_poll-0", 1)).empty()) {
        }
        claiming = false;
      },
      boost::asio::use_future);
  auto reader = boost::asio::co_spawn(
      pool,
      [&]() -> db::awaitable<std::vector<std::string>> {
        auto db = co_await db::connect(url, quiet(1));
        SqlQueueStore store(db);
        std::vector<std::string> wrong;
        while (claiming) {
          const auto stats = co_await store.queue_stats(QueueKind::SnmpPoll);
          if (stats.pending + stats.in_progress != kJobs)
            wrong.push_back(std::to_string(stats.pending) + " pending + " + std::to_string(stats.in_progress) +
                            " in progress");
        }
        co_return wrong;
      },
      boost::asio::use_future);
  claimer.get();
  const auto wrong = reader.get();
  pool.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " readings, the first: " << wrong.front();
}

// Idle workers do not ask the database again while nothing was written since their last empty
// claim; every write that makes a job claimable again is seen by the very next claim.
TEST_P(QueueStoreTest, AJobMadeClaimableAfterAnEmptyClaimIsClaimedByTheNextOne) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    auto claim = [&store](QueueKind kind) { return store.claim(kind, "w", 8); };

    EXPECT_TRUE((co_await claim(QueueKind::Discovery)).empty());
    const auto enqueued = co_await store.enqueue(QueueKind::Discovery, obj(), std::nullopt);
    auto got = co_await claim(QueueKind::Discovery);
    EXPECT_EQ(got.size(), 1u) << "enqueue";

    EXPECT_TRUE((co_await claim(QueueKind::SnmpPoll)).empty());
    std::vector<KeyedJob> batch;
    batch.push_back(KeyedJob{obj(), "a"});
    batch.push_back(KeyedJob{obj(), "b"});
    co_await store.enqueue_batch(QueueKind::SnmpPoll, std::move(batch));
    got = co_await claim(QueueKind::SnmpPoll);
    EXPECT_EQ(got.size(), 2u) << "batch enqueue";

    const auto retried = *co_await store.enqueue(QueueKind::Dedup, obj(), std::nullopt);
    got = co_await claim(QueueKind::Dedup);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE((co_await claim(QueueKind::Dedup)).empty());
    co_await store.fail(retried, "timeout");
    got = co_await claim(QueueKind::Dedup);
    EXPECT_EQ(got.size(), 1u) << "retry after a failure";

    const auto stale = *co_await store.enqueue(QueueKind::ProfileApply, obj(), std::nullopt);
    got = co_await claim(QueueKind::ProfileApply);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE((co_await claim(QueueKind::ProfileApply)).empty());
    co_await age(db, stale, "locked_at", std::chrono::seconds(600));
    EXPECT_EQ(co_await store.reclaim_stale(std::chrono::seconds(300)), 1u);
    got = co_await claim(QueueKind::ProfileApply);
    EXPECT_EQ(got.size(), 1u) << "reclaim";

    const auto held = *co_await store.enqueue(QueueKind::MetricPoll, obj(), std::nullopt);
    EXPECT_TRUE(co_await store.pause_job(held));
    EXPECT_TRUE((co_await claim(QueueKind::MetricPoll)).empty());
    EXPECT_TRUE(co_await store.resume_job(held));
    got = co_await claim(QueueKind::MetricPoll);
    EXPECT_EQ(got.size(), 1u) << "resumed job";

    co_await store.set_paused(QueueKind::AlertEval, true);
    co_await store.enqueue(QueueKind::AlertEval, obj(), std::nullopt);
    EXPECT_TRUE((co_await claim(QueueKind::AlertEval)).empty()) << "paused queue";
    co_await store.set_paused(QueueKind::AlertEval, false);
    got = co_await claim(QueueKind::AlertEval);
    EXPECT_EQ(got.size(), 1u) << "resumed queue";

    // A job written around the store is claimed once the empty answer has aged out.
    EXPECT_TRUE((co_await claim(QueueKind::ReachabilityPoll)).empty());
    db::Statement around(
        "UPDATE jobs SET queue_type = ?, state = 'pending', locked_by = NULL, locked_at = NULL WHERE id = ?");
    around.bind(as_str(QueueKind::ReachabilityPoll)).bind(*enqueued);
    co_await db.execute(std::move(around));
    std::this_thread::sleep_for(kIdleQueueMaxAge + std::chrono::milliseconds(100));
    got = co_await claim(QueueKind::ReachabilityPoll);
    EXPECT_EQ(got.size(), 1u) << "written around the store";
  });
}

// How a closing write's store write behaves in one case of the table below.
enum class StoreSide { SharesTheDatabase, UnitFails, UnitAndAloneFail, KeepsItsRowsElsewhere };

TEST_P(QueueStoreTest, AClosingWriteIsOneUnitWhereItCanAndElsePartByPart) {
  struct Case {
    StoreSide side;
    bool joined;               // the store also offers its write as one statement with the queue's
    const char* written_by;    // which write left the store's rows; none: no rows
    int alone_calls;           // the store's write on its own
    bool after_write_queued;   // the follow-up queued only after a written store write
    std::uint64_t units_failed;
    QueueKind kind = QueueKind::MetricPoll;  // the completed job's
  };
  // Where the backend cannot join writes, the joined cases go through the unit of work alike.
  const std::vector<Case> cases{
      {StoreSide::SharesTheDatabase, false, "unit", 0, true, 0},
      {StoreSide::UnitFails, false, "alone", 1, true, 1},
      {StoreSide::UnitAndAloneFail, false, nullptr, 1, false, 2},
      {StoreSide::KeepsItsRowsElsewhere, false, nullptr, 0, true, 2},
      {StoreSide::SharesTheDatabase, true, "unit", 0, true, 2},
      {StoreSide::UnitFails, true, "alone", 1, true, 3},
      {StoreSide::UnitAndAloneFail, true, nullptr, 1, false, 4},
      {StoreSide::KeepsItsRowsElsewhere, true, nullptr, 0, true, 4},
      // An operator action is kept as done: the statement's delete leaves it to the completion.
      {StoreSide::SharesTheDatabase, true, "unit", 0, true, 4, QueueKind::OperatorAction},
      {StoreSide::SharesTheDatabase, false, "unit", 0, true, 4, QueueKind::OperatorAction},
  };
  with_store([&cases](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    for (const auto& c : cases) {
      const std::string at = "case " + std::to_string(static_cast<int>(c.side)) + (c.joined ? " joined" : "") +
                             " " + std::string(as_str(c.kind));
      co_await db.execute("DELETE FROM jobs");
      const auto id = *co_await store.enqueue(c.kind, obj(), std::nullopt);
      co_await store.claim(c.kind, "worker-0", 1);

      // The store's rows are a profile_apply job: written in the unit (before what the queue
      // adds, failing after it when told to), or on their own.
      int alone_calls = 0;
      int failures_told = 0;
      int enqueue_failures_told = 0;
      ClosingWrite write;
      const StoreSide side = c.side;
      write.together = [&db, &store, side](const db::Database& also_on, db::Work also) -> awaitable<bool> {
        EXPECT_TRUE(db.same_pool(also_on));
        if (side == StoreSide::KeepsItsRowsElsewhere) co_return false;
        db::Work unit = [&store, &also, side](db::Executor& tx) -> db::awaitable<void> {
          co_await store.enqueue_within(tx, QueueKind::ProfileApply, obj("from", "unit"));
          co_await also(tx);
          if (side != StoreSide::SharesTheDatabase) throw Error("the unit breaks");
        };
        co_await db.transact(std::move(unit));
        co_return true;
      };
      int joined_calls = 0;
      if (c.joined) {
        write.joined = [&db, &joined_calls, side](const db::Database& also_on, std::vector<db::Statement> also)
            -> awaitable<std::optional<std::vector<std::uint64_t>>> {
          EXPECT_TRUE(db.same_pool(also_on));
          if (side == StoreSide::KeepsItsRowsElsewhere || !db::joins_writes(db.backend())) co_return std::nullopt;
          ++joined_calls;
          std::vector<db::Statement> writes;
          db::Statement own("INSERT INTO jobs (queue_type, payload, state, attempts, max_attempts, created_at, "
                            "updated_at, paused) VALUES ('profile_apply', ?, 'pending', 0, 3, ?, ?, ?)");
          const auto t = std::chrono::system_clock::now();
          own.bind(db::Json(json::write(obj("from", "unit")))).bind(t).bind(t).bind(false);
          writes.push_back(std::move(own));
          for (auto& a : also) writes.push_back(std::move(a));
          if (side != StoreSide::SharesTheDatabase) writes.emplace_back("DELETE FROM no_such_table");
          auto counts = co_await db::run_joined(db, std::move(writes));
          co_return std::vector<std::uint64_t>(counts.begin() + 1, counts.begin() + 1 + static_cast<std::ptrdiff_t>(also.size()));
        };
      }
      write.alone = [&store, &alone_calls, side]() -> awaitable<void> {
        ++alone_calls;
        if (side == StoreSide::UnitAndAloneFail) throw Error("the store is down");
        co_await store.enqueue(QueueKind::ProfileApply, obj("from", "alone"), std::nullopt);
      };
      write.failed = [&failures_told](const Error&) { ++failures_told; };
      FollowUpJob always;
      always.kind = QueueKind::AlertEval;
      always.payload = obj("n", 1);
      always.failed = [&enqueue_failures_told](const Error&) { ++enqueue_failures_told; };
      FollowUpJob after_write;
      after_write.kind = QueueKind::TopologyRecompute;
      after_write.payload = obj("n", 2);
      after_write.despite_failed_write = false;
      write.follow_ups.push_back(std::move(always));
      write.follow_ups.push_back(std::move(after_write));

      co_await store.write_closing(std::move(write), id);

      if (c.kind == QueueKind::OperatorAction) {
        const auto kept = co_await store.get_job(id);
        EXPECT_TRUE(kept && kept->state == JobState::Done) << at << ": kept as done";
      } else {
        EXPECT_FALSE((co_await store.get_job(id)).has_value()) << at << ": completed";
      }
      EXPECT_EQ(joined_calls, c.joined && db::joins_writes(db.backend()) && c.side != StoreSide::KeepsItsRowsElsewhere ? 1 : 0)
          << at;
      EXPECT_EQ(alone_calls, c.alone_calls) << at;
      EXPECT_EQ(failures_told, c.side == StoreSide::UnitAndAloneFail ? 1 : 0) << at;
      EXPECT_EQ(enqueue_failures_told, 0) << at;
      EXPECT_EQ((co_await store.queue_stats(QueueKind::AlertEval)).pending, 1u) << at;
      EXPECT_EQ((co_await store.queue_stats(QueueKind::TopologyRecompute)).pending, c.after_write_queued ? 1u : 0u) << at;
      JobFilter all;
      auto rows = co_await store.list_jobs(QueueKind::ProfileApply, all);
      EXPECT_EQ(rows.jobs.size(), c.written_by ? 1u : 0u) << at;
      if (c.written_by && rows.jobs.size() == 1) {
        const auto text = json::write(rows.jobs[0].payload);
        EXPECT_NE(text.find(c.written_by), std::string::npos) << at << ": " << text;
      }
      EXPECT_EQ(store.closing_units_failed(), c.units_failed) << at;
    }
  });
}

// Work that reads its input when it runs (an alert evaluation) is queued under its key unless
// a job holding the key still waits: however fast the callers come, at most one job per key
// waits, while a running one does not absorb the next (it may have read before the change).
// The same holds for the follow-ups of closing writes, in one unit with the store's write and
// part by part.
TEST_P(QueueStoreTest, EnqueueUnkeyedAnswersEachPayloadsIdInOrder) {
  with_store([](SqlQueueStore& store, db::Database&) -> db::awaitable<void> {
    EXPECT_TRUE((co_await store.enqueue_unkeyed(QueueKind::MetricPoll, {})).empty());
    auto before = co_await store.enqueue(QueueKind::MetricPoll, obj("n", "before"), std::nullopt);
    // More than one statement's worth, so that the ids of several chunks line up too.
    std::vector<json::Value> payloads;
    for (int i = 0; i < 450; ++i) payloads.push_back(obj("n", std::to_string(i)));
    const auto ids = co_await store.enqueue_unkeyed(QueueKind::MetricPoll, payloads);
    EXPECT_EQ(ids.size(), payloads.size());
    for (std::size_t i = 0; i < ids.size() && i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GT(ids[i], i == 0 ? *before : ids[i - 1]);
      auto job = co_await store.get_job(ids[i]);
      EXPECT_TRUE(job && job->payload == payloads[i] && !job->dedupe_key && job->state == JobState::Pending &&
                  job->queue == QueueKind::MetricPoll);
    }
    EXPECT_EQ((co_await store.queue_stats(QueueKind::MetricPoll)).pending, 451u);
  });
}

TEST_P(QueueStoreTest, EnqueueUnlessWaitingKeepsOneWaitingJobPerKey) {
  with_store([](SqlQueueStore& store, db::Database& db) -> db::awaitable<void> {
    const auto pending = [&store]() -> awaitable<std::uint64_t> {
      auto stats = co_await store.queue_stats(QueueKind::AlertEval);
      co_return stats.pending;
    };
    auto first = co_await store.enqueue_unless_waiting(QueueKind::AlertEval, obj("device_id", "d1"), "d1");
    EXPECT_TRUE(first.has_value());
    auto again = co_await store.enqueue_unless_waiting(QueueKind::AlertEval, obj("device_id", "d1"), "d1");
    EXPECT_FALSE(again.has_value());
    auto keyed = co_await store.enqueue(QueueKind::AlertEval, obj("device_id", "d1"), "d1");
    EXPECT_FALSE(keyed.has_value()) << "a plain keyed enqueue sees the waiting job too";
    auto other = co_await store.enqueue_unless_waiting(QueueKind::AlertEval, obj("device_id", "d2"), "d2");
    EXPECT_TRUE(other.has_value());
    auto other_kind = co_await store.enqueue_unless_waiting(QueueKind::TopologyRecompute, obj("device_id", "d1"), "d1");
    EXPECT_TRUE(other_kind.has_value());

    // Running: the next one waits beside it, and only one.
    auto claimed = co_await store.claim(QueueKind::AlertEval, "alert_eval-0", 2);
    EXPECT_EQ(claimed.size(), 2u);
    EXPECT_EQ(co_await pending(), 0u);
    auto while_running = co_await store.enqueue_unless_waiting(QueueKind::AlertEval, obj("device_id", "d1"), "d1");
    EXPECT_TRUE(while_running.has_value());
    for (int k = 0; k < 3; ++k) {
      auto more = co_await store.enqueue_unless_waiting(QueueKind::AlertEval, obj("device_id", "d1"), "d1");
      EXPECT_FALSE(more.has_value());
    }
    EXPECT_EQ(co_await pending(), 1u);
    auto job = co_await store.get_job(*while_running);
    EXPECT_TRUE(job && job->dedupe_key == std::string("d1"));

    // Closing writes' follow-ups, in one unit, as one statement (where the backend joins
    // writes; elsewhere part by part) and part by part.
    co_await db.execute("DELETE FROM jobs");
    for (const std::string form : {"unit", "joined", "parts"}) {
      for (int k = 0; k < 3; ++k) {
        ClosingWrite write;
        if (form == "unit") {
          write.together = [&db](const db::Database&, db::Work also) -> awaitable<bool> {
            co_await db.transact(std::move(also));
            co_return true;
          };
        }
        if (form == "joined") {
          write.joined = [&db](const db::Database&, std::vector<db::Statement> also)
              -> awaitable<std::optional<std::vector<std::uint64_t>>> {
            if (!db::joins_writes(db.backend())) co_return std::nullopt;
            auto counts = co_await db::run_joined(db, std::move(also));
            co_return counts;
          };
        }
        FollowUpJob evaluation;
        evaluation.kind = QueueKind::AlertEval;
        evaluation.payload = obj("device_id", form);
        evaluation.waiting_key = form;
        write.follow_ups.push_back(std::move(evaluation));
        FollowUpJob unkeyed;
        unkeyed.kind = QueueKind::TopologyRecompute;
        unkeyed.payload = obj();
        write.follow_ups.push_back(std::move(unkeyed));
        co_await store.write_closing(std::move(write), std::nullopt);
      }
    }
    JobFilter all;
    auto evaluations = co_await store.list_jobs(QueueKind::AlertEval, all);
    std::multiset<std::string> keys;
    for (const auto& j : evaluations.jobs) keys.insert(j.dedupe_key.value_or("-"));
    EXPECT_EQ(keys, (std::multiset<std::string>{"joined", "parts", "unit"}));
    EXPECT_EQ((co_await store.queue_stats(QueueKind::TopologyRecompute)).pending, 9u) << "unkeyed follow-ups";
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace store_test
}  // namespace corvantis::queue
