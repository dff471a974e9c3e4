// Job queue throughput: enqueue, and claim+complete with 8 and 64 concurrent workers, through
// SqlQueueStore beside the same statements sent directly (the ceiling), on SQLite and, when
// their URLs are set, PostgreSQL and MariaDB.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"

namespace queue_bench {

using namespace corvantis;
using db::testing::run;

// SQLite is opened with the settings the agent gives a file entry (a WAL, synchronous NORMAL),
// so that the figures are those of the agent's own database and compare with the raw ceiling
// measured with the same settings.
std::string url_of(int backend, boost::asio::io_context& io, db::testing::TempDir& tmp) {
  // Backends 0 and 1 each take an admin URL from an environment variable and get a database
  // created on that server; any other number means a SQLite file in the temporary directory.
  const char* var = backend == 0 ? "CORVANTIS_TEST_POSTGRES_URL" : backend == 1 ? "CORVANTIS_TEST_MYSQL_URL" : nullptr;
  if (!var) return "sqlite:" + (tmp.path / "bench.db").string();
  const char* admin = std::getenv(var);
  // An empty result means the variable is not set. Both benchmarks test for it and skip the run.
  if (!admin) return {};
  return db::testing::create_server_database(io, admin);
}

// The coroutine holds url by reference across its suspensions, so the caller's string must live
// until it finishes; the benchmarks keep it in a local variable for the whole run.
db::awaitable<db::Database> open(const std::string& url, db::PoolOptions o) {
  if (!url.starts_with("sqlite:")) co_return co_await db::connect(url, o);
  auto d = co_await db::connect_sqlite(db::sqlite_file_options(db::parse_sqlite_url(url).filename), o);
  co_await db::sqlite_after_connect(d);
  co_return d;
}

// The statements SqlQueueStore::claim sends for a snmp_poll batch of 8, without its row
// conversion: the ceiling the store is measured against.
db::awaitable<std::vector<std::int64_t>> direct_claim(db::Database& database, const std::string& worker) {
  // Stays empty when the queue is paused or has no pending job, and the worker loop takes an empty
  // batch as its signal to stop.
  std::vector<std::int64_t> got;
  const auto now = std::chrono::system_clock::now();
  if (database.backend() == db::Backend::Postgres) {
    // On PostgreSQL the pause check, the pick and the update are one statement, so no explicit
    // transaction is needed. SKIP LOCKED passes over rows another worker is claiming, and
    // MATERIALIZED has the limited, locking pick evaluated once, apart from the update.
    db::Statement s(
        "WITH picked AS MATERIALIZED (SELECT id AS picked_id FROM jobs "
        "WHERE queue_type = ? AND state = 'pending' AND paused = ? "
        "AND NOT EXISTS (SELECT 1 FROM queue_control WHERE queue_type = ? AND paused = ?) "
        "ORDER BY id LIMIT ? FOR UPDATE OF jobs SKIP LOCKED) "
        "UPDATE jobs SET state = 'in_progress', locked_by = ?, locked_at = ?, attempts = attempts + 1, "
        "updated_at = ? FROM picked WHERE jobs.id = picked.picked_id RETURNING id, queue_type, payload, "
        "dedupe_key, state, attempts, max_attempts, locked_by, locked_at, last_error, result, created_at, "
        "updated_at, paused");
    // Binds follow the order of the placeholders: the type and paused = false for jobs, the type
    // and paused = true for queue_control, the limit, then the worker and the two timestamps.
    s.bind("snmp_poll").bind(false).bind("snmp_poll").bind(true).bind(std::int64_t{8});
    s.bind(worker).bind(now).bind(now);
    auto rows = co_await database.query(std::move(s));
    for (const auto& r : rows) got.push_back(r.get<std::int64_t>(std::size_t{0}));
    co_return got;
  }
  db::Statement paused("SELECT paused FROM queue_control WHERE queue_type = ?");
  paused.bind("snmp_poll");
  auto control = co_await database.query_optional(std::move(paused));
  // A queue with no row in queue_control counts as running; only a row with paused set stops the
  // claim.
  if (control && control->get<bool>(std::size_t{0})) co_return got;
  if (database.backend() == db::Backend::Sqlite) {
    // On SQLite a plain read comes first, so a worker that finds the queue empty leaves without
    // opening a transaction.
    db::Statement any("SELECT id FROM jobs WHERE queue_type = ? AND state = 'pending' AND paused = ? LIMIT 1");
    any.bind("snmp_poll").bind(false);
    auto found = co_await database.query_optional(std::move(any));
    if (!found) co_return got;
  }
  auto tx = co_await database.begin();
  if (database.backend() == db::Backend::MySql) {
    // The isolation level cannot be changed inside an open transaction and applies to the next
    // one, so the one begin() opened is ended, the level set and a new one started. READ COMMITTED
    // largely avoids the gap locks that would make overlapping claims wait for each other.
    co_await tx.run_script("COMMIT; SET TRANSACTION ISOLATION LEVEL READ COMMITTED; START TRANSACTION");
  }
  db::Statement pick("SELECT id FROM jobs WHERE queue_type = ? AND state = 'pending' AND paused = ? ORDER BY id LIMIT ?" +
                     std::string(database.dialect().for_update_skip_locked()));
  pick.bind("snmp_poll").bind(false).bind(std::int64_t{8});
  auto rows = co_await tx.query(std::move(pick));
  if (rows.empty()) {
    co_await tx.commit();
    co_return got;
  }
  // Builds one placeholder per picked id: three rows give "?, ?, ?". The early return above
  // ensures the IN list is never empty.
  std::string in;
  for (const auto& r : rows) {
    got.push_back(r.get<std::int64_t>(std::size_t{0}));
    in += in.empty() ? "?" : ", ?";
  }
  db::Statement u("UPDATE jobs SET state = 'in_progress', locked_by = ?, locked_at = ?, attempts = attempts + 1, "
                  "updated_at = ? WHERE id IN (" + in + ")");
  u.bind(worker).bind(now).bind(now);
  for (auto j : got) u.bind(j);
  co_await tx.execute(std::move(u));
  // The rows read back are discarded; the query is sent because it belongs to the cost being
  // measured, and it runs before the commit, in the same transaction as the update.
  db::Statement back("SELECT id, queue_type, payload, dedupe_key, state, attempts, max_attempts, locked_by, "
                     "locked_at, last_error, result, created_at, updated_at, paused FROM jobs WHERE id IN (" + in +
                     ") ORDER BY id");
  for (auto j : got) back.bind(j);
  co_await tx.query(std::move(back));
  co_await tx.commit();
  co_return got;
}

// The statements SqlQueueStore::enqueue sends for a keyed job (lock, check, insert) or an
// unkeyed one (the insert alone).
db::awaitable<void> direct_enqueue(db::Database& database, const json::Value& p, std::optional<std::string> key) {
  const auto now = std::chrono::system_clock::now();
  const bool pg = database.backend() == db::Backend::Postgres;
  // Shared by the keyed and unkeyed paths. The nine binds must follow the placeholders: payload
  // and key, then locked_by, locked_at, last_error and result as nulls of their column's kind,
  // then the two timestamps and paused.
  auto insert = [&]() {
    db::Statement s(std::string("INSERT INTO jobs (queue_type, payload, dedupe_key, state, attempts, max_attempts, "
                                "locked_by, locked_at, last_error, result, created_at, updated_at, paused) "
                                "VALUES ('discovery', ?, ?, 'pending', 0, 5, ?, ?, ?, ?, ?, ?, ?)") +
                    (pg ? " RETURNING id" : ""));
    s.bind(db::Json(json::write(p))).bind(key);
    s.bind(db::Null{db::ValueKind::Text}).bind(db::Null{db::ValueKind::Timestamp});
    s.bind(db::Null{db::ValueKind::Text}).bind(db::Null{db::ValueKind::Json});
    s.bind(now).bind(now).bind(false);
    return s;
  };
  if (!key) {
    co_await database.run(insert());
    co_return;
  }
  const std::string lock_name = "corvantis_jobs_" + *key;
  auto tx = co_await database.begin();
  // The lock makes two producers with the same key take turns, so both cannot pass the check
  // before either inserts. SQLite takes neither branch and relies on the transaction alone.
  if (pg) {
    db::Statement lock("SELECT pg_advisory_xact_lock(?)");
    // The advisory lock takes a 64-bit number, hence the hash; two keys that collide merely wait
    // for each other. It is released when the transaction ends, so PostgreSQL needs no unlock
    // step.
    lock.bind(static_cast<std::int64_t>(std::hash<std::string>{}(*key)));
    co_await tx.execute(std::move(lock));
  } else if (database.backend() == db::Backend::MySql) {
    // Ends the transaction begin() opened, so that under autocommit the insert is already
    // committed when the named lock is released and the next holder's check can see the row.
    co_await tx.run_script("COMMIT");
    db::Statement lock("SELECT GET_LOCK(?, 30)");
    lock.bind(lock_name);
    co_await tx.query_one(std::move(lock));
  }
  // Only pending or in-progress jobs block a key; one in another state does not stop it from being
  // queued again.
  db::Statement check("SELECT id FROM jobs WHERE queue_type = 'discovery' AND dedupe_key = ? AND "
                      "(state = 'pending' OR state = 'in_progress') LIMIT 1");
  check.bind(*key);
  auto found = co_await tx.query_optional(std::move(check));
  if (!found) co_await tx.run(insert());
  if (database.backend() == db::Backend::MySql) {
    // GET_LOCK belongs to the session and outlasts a commit, so it must be released by name before
    // the connection goes back to the pool.
    db::Statement unlock("DO RELEASE_LOCK(?)");
    unlock.bind(lock_name);
    co_await tx.execute(std::move(unlock));
  }
  co_await tx.commit();
}

json::Value payload(int i) {
  json::Object o;
  o.insert_or_assign("ip", json::Value("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  return json::Value(std::move(o));
}

// args: backend (0 pg, 1 mysql, 2 sqlite), workers, direct (1) or store (0)
void BM_ClaimComplete(benchmark::State& state) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  const auto url = url_of(static_cast<int>(state.range(0)), io, tmp);
  if (url.empty()) {
    state.SkipWithError("server URL not set");
    return;
  }
  const int workers = static_cast<int>(state.range(1));
  const bool direct = state.range(2) == 1;
  constexpr int kJobs = 2000;
  db::PoolOptions o;
  // One connection per worker, so the figure shows contention in the database rather than waiting
  // for the pool.
  o.max_connections = static_cast<std::uint32_t>(workers);
  o.log_statements = false;
  auto database = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await open(url, o);
    co_await migration::run_pending(d);
    co_return d;
  });
  queue::SqlQueueStore store(database);
  std::int64_t processed = 0;
  for (auto _ : state) {
    // Filling the queue is kept out of the timing. Jobs are queued through the store without a key
    // in both modes, so direct and store runs start from the same 2000 rows.
    state.PauseTiming();
    run(io, [&]() -> db::awaitable<void> {
      for (int i = 0; i < kJobs; ++i) co_await store.enqueue(QueueKind::SnmpPoll, payload(i), std::nullopt);
    });
    state.ResumeTiming();
    int running = workers;
    for (int w = 0; w < workers; ++w) {
      boost::asio::co_spawn(
          io,
          [&, w]() -> db::awaitable<void> {
            // The worker index is captured by value because the loop variable changes before the
            // coroutine runs; the rest is captured by reference and outlives the workers, since
            // io.run() is called in the same iteration.
            const std::string id = "snmp_poll-" + std::to_string(w);
            for (;;) {
              std::vector<std::int64_t> got;
              try {
                if (direct) {
                  got = co_await direct_claim(database, id);
                  for (auto j : got) {
                    db::Statement del("DELETE FROM jobs WHERE id = ? AND queue_type <> ?");
                    del.bind(j).bind("operator_action");
                    co_await database.execute(std::move(del));
                  }
                } else {
                  // The batch of 8 matches the limit in direct_claim, so both modes need at least
                  // 250 non-empty claims for 2000 jobs.
                  auto jobs = co_await store.claim(QueueKind::SnmpPoll, id, 8);
                  for (const auto& j : jobs) {
                    got.push_back(j.id);
                    co_await store.complete(j.id);
                  }
                }
              } catch (const std::exception&) {
                continue;  // SQLite: an overlapping claim loses and retries
              }
              if (got.empty()) break;
              // Counted once the whole batch has been completed. All workers run on the single
              // thread inside io.run(), so the plain counter needs no lock.
              processed += static_cast<std::int64_t>(got.size());
            }
            --running;
          },
          boost::asio::detached);
    }
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // the restart. After it, run() returns when the last worker has ended.
    io.restart();
    io.run();
  }
  // The total covers all iterations: three fills of 2000 jobs come to 6000 items.
  state.SetItemsProcessed(processed);
}

// args: backend (0 pg, 1 mysql, 2 sqlite), direct (1) or store (0), with a dedupe key (1) or none (0)
void BM_Enqueue(benchmark::State& state) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  const auto url = url_of(static_cast<int>(state.range(0)), io, tmp);
  if (url.empty()) {
    state.SkipWithError("server URL not set");
    return;
  }
  const bool direct = state.range(1) == 1;
  const bool keyed = state.range(2) == 1;
  db::PoolOptions o;
  o.max_connections = 2;
  o.log_statements = false;
  auto database = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await open(url, o);
    co_await migration::run_pending(d);
    co_return d;
  });
  queue::SqlQueueStore store(database);
  int i = 0;
  for (auto _ : state) {
    run(io, [&]() -> db::awaitable<void> {
      std::optional<std::string> key;
      // The key is the iteration number, so it never repeats within a run: the duplicate check
      // finds nothing and each keyed iteration pays for lock, check and insert.
      if (keyed) key = std::to_string(i);
      if (direct) {
        co_await direct_enqueue(database, payload(i), key);
      } else {
        co_await store.enqueue(QueueKind::Discovery, payload(i), key);
      }
    });
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// The lists follow the order of state.range(0) to range(2) and give 12 combinations. Real time is
// used because much of the work is waiting for the database, which CPU time would miss.
BENCHMARK(BM_Enqueue)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();
// The iteration count is fixed at three because each iteration needs its own untimed fill of 2000
// jobs, which an automatically chosen count could repeat many times.
BENCHMARK(BM_ClaimComplete)->ArgsProduct({{0, 1, 2}, {8, 64}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace queue_bench
