// The embedded SQLite path measured at four levels on one migrated file (WAL, synchronous
// NORMAL), so the cost of each layer shows against SQLite itself:
//   Direct      sqlite3_* on one handle in one thread, statements prepared once;
//   Connection  one db::detail::Connection (the driver object the pool hands out);
//   Database    db::Database with its pool (and, for writes, its turn-taking);
//   Store       queue::SqlQueueStore (and db::Database for the poll write) driven by 1, 8 and
//               65 concurrent workers.
// Operations: a point statement (`SELECT 1`), a point read of a job by id, a keyed enqueue
// (check and insert in one immediate transaction), claim of 8 and completion of each, and a
// metric-poll write (read the device's current rows, upsert 21 of them, commit), as a
// transaction (`poll`) and as a unit of work (`poll_unit`, Database and Store levels).
// The figures to compare are items_per_second of one operation across the levels.

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

#include "db/detail.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"

namespace sqlite_bench {

using namespace corvantis;
using db::testing::run;

constexpr int kJobs = 2000;           // jobs claimed and completed per measured round
constexpr int kPollDevices = 50;      // devices the poll writes rotate over
constexpr int kPollMetrics = 21;      // rows of one poll write
constexpr int kRoundOps = 2000;       // operations per measured round of the worker benchmarks

enum Op : int { kSelect1, kPointRead, kEnqueue, kClaimComplete, kPoll, kPollUnit };
const char* op_name(int op) {
  static const char* names[] = {"select1", "point_read", "enqueue", "claim_complete", "poll", "poll_unit"};
  return names[op];
}

// A fresh migrated file per benchmark run, with a few pending jobs for the point reads.
struct BenchFile {
  db::testing::TempDir dir;
  std::string path = (dir.path / "bench.db").string();
  std::vector<std::int64_t> read_ids;

  explicit BenchFile(boost::asio::io_context& io) {
    const auto settings = sqlite();
    run(io, [&]() -> db::awaitable<void> {
      auto d = co_await db::connect_sqlite(settings, options());
      co_await migration::run_pending(d);
      queue::SqlQueueStore store(d);
      for (int i = 0; i < 100; ++i) {
        json::Object o;
        o.insert_or_assign("ip", json::Value("192.0.2." + std::to_string(i)));
        read_ids.push_back(*co_await store.enqueue(QueueKind::Discovery, json::Value(std::move(o)), std::nullopt));
      }
    });
  }

  // The pool and file settings the registry gives an SQLite entry, without statement logging.
  static db::PoolOptions options() {
    db::PoolOptions o;
    o.max_connections = 64;
    o.log_statements = false;
    return o;
  }
  db::SqliteOptions sqlite() const { return db::sqlite_file_options(path); }
};

std::string placeholders(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

std::string payload_text(int i) { return "{\"ip\":\"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\"}"; }

db::Uuid device_uuid(int d) {
  db::Uuid u{};
  u.data[15] = static_cast<std::uint8_t>(d);
  u.data[0] = 0x42;
  return u;
}
std::string metric_name(int m) { return "ifInOctets." + std::to_string(m); }

const std::string kJobColumns =
    "id, queue_type, payload, dedupe_key, state, attempts, max_attempts, locked_by, locked_at, last_error, "
    "result, created_at, updated_at, paused";
const std::string kInsertJob =
    "INSERT INTO jobs (queue_type, payload, dedupe_key, state, attempts, max_attempts, locked_by, locked_at, "
    "last_error, result, created_at, updated_at, paused) VALUES (?, ?, ?, 'pending', 0, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string kDedupeCheck =
    "SELECT id FROM jobs WHERE queue_type = ? AND dedupe_key = ? AND (state = 'pending' OR state = 'in_progress') "
    "LIMIT 1";
const std::string kPick = "SELECT id FROM jobs WHERE queue_type = ? AND state = 'pending' AND paused = ? ORDER BY id LIMIT ?";
const std::string kDelete = "DELETE FROM jobs WHERE id = ? AND queue_type <> ?";
const std::string kCurrentRows = "SELECT device_id, name, value, error, polled_at, last_attempt_at FROM device_metrics "
                                 "WHERE device_id = ? AND name IN (" + placeholders(kPollMetrics) + ")";
std::string upsert_sql() {
  std::string s = "INSERT INTO device_metrics (device_id, name, value, error, polled_at, last_attempt_at) VALUES ";
  for (int m = 0; m < kPollMetrics; ++m) s += m ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
  s += " ON CONFLICT (device_id, name) DO UPDATE SET value = excluded.value, error = excluded.error, "
       "polled_at = excluded.polled_at, last_attempt_at = excluded.last_attempt_at";
  return s;
}
std::string update_claimed_sql(int n) {
  return "UPDATE jobs SET state = 'in_progress', locked_by = ?, locked_at = ?, attempts = attempts + 1, "
         "updated_at = ? WHERE id IN (" + placeholders(n) + ")";
}
std::string claimed_back_sql(int n) {
  return "SELECT " + kJobColumns + " FROM jobs WHERE id IN (" + placeholders(n) + ") ORDER BY id";
}

// Fills the queue with `kJobs` pending snmp_poll jobs (outside the timing).
void fill_jobs(boost::asio::io_context& io, const BenchFile& file) {
  const auto settings = file.sqlite();
  run(io, [&]() -> db::awaitable<void> {
    auto d = co_await db::connect_sqlite(settings, BenchFile::options());
    auto tx = co_await d.begin();
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kJobs; ++i) {
      db::Statement s(kInsertJob);
      s.bind("snmp_poll").bind(db::Json(payload_text(i))).bind(db::Null{db::ValueKind::Text}).bind(5);
      s.bind(db::Null{db::ValueKind::Text}).bind(db::Null{db::ValueKind::Timestamp}).bind(db::Null{db::ValueKind::Text});
      s.bind(db::Null{db::ValueKind::Json}).bind(now).bind(now).bind(false);
      co_await tx.execute(std::move(s));
    }
    co_await tx.commit();
  });
}

// ---- Direct -------------------------------------------------------------------------------

class Direct {
 public:
  explicit Direct(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      throw Error("cannot open");
    // First: the layer's connections of the file may still be closing (the last one checkpoints).
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  }
  ~Direct() {
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* stmt(const std::string& sql) {
    auto& s = cache_[sql];
    if (!s && sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                 nullptr) != SQLITE_OK)
      throw Error(sqlite3_errmsg(db_));
    return s;
  }
  void text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void done(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // Read every column as the layer does, so both sides convert what they return.
      for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_TEXT) benchmark::DoNotOptimize(sqlite3_column_text(s, c));
      }
    }
    if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  std::vector<std::int64_t> ids(sqlite3_stmt* s) {
    std::vector<std::int64_t> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
    sqlite3_reset(s);
    return out;
  }
  sqlite3* db_ = nullptr;

 private:
  std::map<std::string, sqlite3_stmt*> cache_;
};

std::string ts_now() { return db::format_timestamp(std::chrono::system_clock::now()); }

void direct_enqueue(Direct& d, int i) {
  d.done(d.stmt("BEGIN IMMEDIATE"));
  const std::string key = "k" + std::to_string(i);
  auto* check = d.stmt(kDedupeCheck);
  d.text(check, 1, "discovery");
  d.text(check, 2, key);
  const bool dup = !d.ids(check).empty();
  if (!dup) {
    auto* ins = d.stmt(kInsertJob);
    const auto now = ts_now();
    d.text(ins, 1, "discovery");
    d.text(ins, 2, payload_text(i));
    d.text(ins, 3, key);
    sqlite3_bind_int64(ins, 4, 5);
    for (int p = 5; p <= 8; ++p) sqlite3_bind_null(ins, p);
    d.text(ins, 9, now);
    d.text(ins, 10, now);
    sqlite3_bind_int(ins, 11, 0);
    d.done(ins);
  }
  d.done(d.stmt("COMMIT"));
}

int direct_claim_complete(Direct& d) {
  d.done(d.stmt("BEGIN IMMEDIATE"));
  auto* pick = d.stmt(kPick);
  d.text(pick, 1, "snmp_poll");
  sqlite3_bind_int(pick, 2, 0);
  sqlite3_bind_int(pick, 3, 8);
  auto ids = d.ids(pick);
  if (ids.empty()) {
    d.done(d.stmt("COMMIT"));
    return 0;
  }
  const int n = static_cast<int>(ids.size());
  const auto now = ts_now();
  auto* upd = d.stmt(update_claimed_sql(n));
  d.text(upd, 1, "snmp_poll-0");
  d.text(upd, 2, now);
  d.text(upd, 3, now);
  for (int k = 0; k < n; ++k) sqlite3_bind_int64(upd, 4 + k, ids[static_cast<std::size_t>(k)]);
  d.done(upd);
  auto* back = d.stmt(claimed_back_sql(n));
  for (int k = 0; k < n; ++k) sqlite3_bind_int64(back, 1 + k, ids[static_cast<std::size_t>(k)]);
  d.done(back);
  d.done(d.stmt("COMMIT"));
  for (auto id : ids) {
    auto* del = d.stmt(kDelete);
    sqlite3_bind_int64(del, 1, id);
    d.text(del, 2, "operator_action");
    d.done(del);
  }
  return n;
}

void direct_poll(Direct& d, int i) {
  const auto dev = device_uuid(i % kPollDevices);
  const auto now = ts_now();
  d.done(d.stmt("BEGIN IMMEDIATE"));
  auto* cur = d.stmt(kCurrentRows);
  sqlite3_bind_blob(cur, 1, dev.data, 16, SQLITE_TRANSIENT);
  for (int m = 0; m < kPollMetrics; ++m) d.text(cur, 2 + m, metric_name(m));
  d.done(cur);
  auto* up = d.stmt(upsert_sql());
  for (int m = 0; m < kPollMetrics; ++m) {
    const int b = m * 6;
    sqlite3_bind_blob(up, b + 1, dev.data, 16, SQLITE_TRANSIENT);
    d.text(up, b + 2, metric_name(m));
    d.text(up, b + 3, std::to_string(i * 31 + m));
    sqlite3_bind_null(up, b + 4);
    d.text(up, b + 5, now);
    d.text(up, b + 6, now);
  }
  d.done(up);
  d.done(d.stmt("COMMIT"));
}

void BM_Direct(benchmark::State& state) {
  boost::asio::io_context io;
  BenchFile file(io);
  Direct d(file.path);
  const int op = static_cast<int>(state.range(0));
  state.SetLabel(op_name(op));
  std::int64_t items = 0;
  int i = 0;
  if (op == kClaimComplete) {
    for (auto _ : state) {
      state.PauseTiming();
      fill_jobs(io, file);
      state.ResumeTiming();
      while (int n = direct_claim_complete(d)) items += n;
    }
    state.SetItemsProcessed(items);
    return;
  }
  for (auto _ : state) {
    switch (op) {
      case kSelect1: d.done(d.stmt("SELECT 1")); break;
      case kPointRead: {
        auto* s = d.stmt("SELECT " + kJobColumns + " FROM jobs WHERE id = ?");
        sqlite3_bind_int64(s, 1, file.read_ids[static_cast<std::size_t>(i % 100)]);
        d.done(s);
        break;
      }
      case kEnqueue: direct_enqueue(d, i); break;
      case kPoll: direct_poll(d, i); break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Direct)->DenseRange(kSelect1, kEnqueue)->Arg(kPoll)->ArgName("op")->UseRealTime();
BENCHMARK(BM_Direct)->Arg(kClaimComplete)->ArgName("op")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The same statements through an executor (Connection or Database) ----------------------

db::Statement enqueue_insert(int i, const std::string& key) {
  db::Statement ins(kInsertJob);
  ins.bind("discovery").bind(db::Json(payload_text(i))).bind(key).bind(5);
  ins.bind(db::Null{db::ValueKind::Text}).bind(db::Null{db::ValueKind::Timestamp}).bind(db::Null{db::ValueKind::Text});
  const auto now = std::chrono::system_clock::now();
  ins.bind(db::Null{db::ValueKind::Json}).bind(now).bind(now).bind(false);
  return ins;
}

db::Statement current_rows(const db::Uuid& dev) {
  db::Statement cur(kCurrentRows);
  cur.bind(dev);
  for (int m = 0; m < kPollMetrics; ++m) cur.bind(metric_name(m));
  return cur;
}

db::Statement poll_upsert(const db::Uuid& dev, int i) {
  static const std::string sql = upsert_sql();
  db::Statement up(sql);
  const auto now = std::chrono::system_clock::now();
  for (int m = 0; m < kPollMetrics; ++m) {
    up.bind(dev).bind(metric_name(m)).bind(db::Json(std::to_string(i * 31 + m))).bind(db::Null{db::ValueKind::Text});
    up.bind(now).bind(now);
  }
  return up;
}

db::Statement dedupe_check(const std::string& key) {
  db::Statement check(kDedupeCheck);
  check.bind("discovery").bind(key);
  return check;
}

// A driver connection outside any pool: transactions are its own BEGIN and COMMIT scripts.
db::awaitable<void> connection_op(db::detail::Connection& c, int op, int i, const std::vector<std::int64_t>& ids) {
  switch (op) {
    case kSelect1: co_await c.run(db::Statement("SELECT 1")); break;
    case kPointRead: {
      db::Statement s("SELECT " + kJobColumns + " FROM jobs WHERE id = ?");
      s.bind(ids[static_cast<std::size_t>(i % 100)]);
      co_await c.run(s);
      break;
    }
    case kEnqueue: {
      const std::string key = "k" + std::to_string(i);
      co_await c.run_script("BEGIN IMMEDIATE");
      auto check = dedupe_check(key);
      auto found = co_await c.run(check);
      if (found.rows.empty()) {
        auto ins = enqueue_insert(i, key);
        co_await c.run(ins);
      }
      co_await c.run_script("COMMIT");
      break;
    }
    case kPoll: {
      const auto dev = device_uuid(i % kPollDevices);
      co_await c.run_script("BEGIN IMMEDIATE");
      auto cur = current_rows(dev);
      co_await c.run(cur);
      auto up = poll_upsert(dev, i);
      co_await c.run(up);
      co_await c.run_script("COMMIT");
      break;
    }
  }
}

void BM_Connection(benchmark::State& state) {
  boost::asio::io_context io;
  BenchFile file(io);
  auto conn = run(io, [&]() { return db::detail::open_sqlite(file.sqlite()); });  // takes its options by value
  const int op = static_cast<int>(state.range(0));
  state.SetLabel(op_name(op));
  // The whole measured loop runs inside one coroutine, as a store's caller would. The point
  // statement is called in the loop itself, as the direct level calls SQLite in its own loop:
  // the coroutine that picks an operation (whose frame holds every operation's locals) costs
  // as much as the call, and is the benchmark's, not the layer's.
  run(io, [&]() -> db::awaitable<void> {
    int i = 0;
    if (op == kSelect1) {
      for (auto _ : state) co_await conn->run(db::Statement("SELECT 1"));
    } else {
      for (auto _ : state) co_await connection_op(*conn, op, i++, file.read_ids);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Connection)->DenseRange(kSelect1, kEnqueue)->Arg(kPoll)->ArgName("op")->UseRealTime();

db::awaitable<void> database_poll(db::Database& d, int i) {
  const auto dev = device_uuid(i % kPollDevices);
  auto tx = co_await d.begin();
  co_await tx.query(current_rows(dev));
  co_await tx.execute(poll_upsert(dev, i));
  co_await tx.commit();
}

// The same poll write as a unit of work: one writer turn, commits shared with the units queued
// beside it.
db::awaitable<void> database_poll_unit(db::Database& d, int i) {
  const auto dev = device_uuid(i % kPollDevices);
  db::Work work = [&](db::Executor& tx) -> db::awaitable<void> {
    co_await tx.query(current_rows(dev));
    co_await tx.execute(poll_upsert(dev, i));
  };
  co_await d.transact(std::move(work));
}

db::awaitable<void> database_op(db::Database& d, int op, int i, const std::vector<std::int64_t>& ids) {
  switch (op) {
    case kSelect1: co_await d.query_one("SELECT 1"); break;
    case kPointRead: {
      db::Statement s("SELECT " + kJobColumns + " FROM jobs WHERE id = ?");
      s.bind(ids[static_cast<std::size_t>(i % 100)]);
      co_await d.query_optional(std::move(s));
      break;
    }
    case kEnqueue: {
      const std::string key = "k" + std::to_string(i);
      auto tx = co_await d.begin();
      auto found = co_await tx.query_optional(dedupe_check(key));
      if (!found) co_await tx.execute(enqueue_insert(i, key));
      co_await tx.commit();
      break;
    }
    case kPoll: co_await database_poll(d, i); break;
    case kPollUnit: co_await database_poll_unit(d, i); break;
  }
}

void BM_Database(benchmark::State& state) {
  boost::asio::io_context io;
  BenchFile file(io);
  // connect_sqlite keeps a reference to its options until it has run: they must outlive it.
  const auto settings = file.sqlite();
  auto d = run(io, [&]() { return db::connect_sqlite(settings, BenchFile::options()); });
  const int op = static_cast<int>(state.range(0));
  state.SetLabel(op_name(op));
  // As at the connection level, the point statement is called in the loop itself.
  run(io, [&]() -> db::awaitable<void> {
    int i = 0;
    if (op == kSelect1) {
      for (auto _ : state) co_await d.query_one("SELECT 1");
    } else {
      for (auto _ : state) co_await database_op(d, op, i++, file.read_ids);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Database)->DenseRange(kSelect1, kEnqueue)->Arg(kPoll)->Arg(kPollUnit)->ArgName("op")->UseRealTime();

// ---- Workers -------------------------------------------------------------------------------

// args: operation, workers. Each round shares kRoundOps operations (claim+complete: kJobs jobs)
// among the workers, all on one I/O thread as in a small deployment.
void BM_Store(benchmark::State& state) {
  boost::asio::io_context io;
  BenchFile file(io);
  // connect_sqlite keeps a reference to its options until it has run: they must outlive it.
  const auto settings = file.sqlite();
  auto d = run(io, [&]() { return db::connect_sqlite(settings, BenchFile::options()); });
  queue::SqlQueueStore store(d);
  const int op = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  state.SetLabel(op_name(op));
  std::int64_t items = 0;
  int next = 0;  // the next operation number, shared by the workers of a round
  int failures = 0;
  for (auto _ : state) {
    if (op == kClaimComplete) {
      state.PauseTiming();
      fill_jobs(io, file);
      state.ResumeTiming();
    }
    const int end = next + kRoundOps;
    for (int w = 0; w < workers; ++w) {
      boost::asio::co_spawn(
          io,
          [&, w]() -> db::awaitable<void> {
            const std::string worker = "snmp_poll-" + std::to_string(w);
            for (;;) {
              try {
                if (op == kClaimComplete) {
                  auto jobs = co_await store.claim(QueueKind::SnmpPoll, worker, 8);
                  if (jobs.empty()) co_return;
                  for (const auto& j : jobs) co_await store.complete(j.id);
                  items += static_cast<std::int64_t>(jobs.size());
                  continue;
                }
                if (next >= end) co_return;
                const int i = next++;
                switch (op) {
                  case kPointRead: co_await store.get_job(file.read_ids[static_cast<std::size_t>(i % 100)]); break;
                  case kEnqueue: {
                    json::Object o;
                    o.insert_or_assign("ip", json::Value("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
                    co_await store.enqueue(QueueKind::Discovery, json::Value(std::move(o)), "k" + std::to_string(i));
                    break;
                  }
                  case kPoll: co_await database_poll(d, i); break;
                  case kPollUnit: co_await database_poll_unit(d, i); break;
                  default: co_await d.query_one("SELECT 1"); break;
                }
                ++items;
              } catch (const std::exception&) {
                ++failures;
                co_return;
              }
            }
          },
          boost::asio::detached);
    }
    io.restart();
    io.run();
  }
  if (failures > 0) state.SkipWithError("an operation failed");
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_Store)
    ->ArgsProduct({{kSelect1, kPointRead, kEnqueue, kClaimComplete, kPoll, kPollUnit}, {1, 8, 65}})
    ->ArgNames({"op", "workers"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace sqlite_bench
