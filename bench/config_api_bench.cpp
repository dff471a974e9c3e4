// What the queue endpoints cost over their statements, with 100,000 jobs: GET "/api/queues"
// (the counters of the eleven kinds) and the third page of GET "/api/queues/:kind/jobs"
// through the in-process router (routing, handler, store, JSON answer), beside the same
// statements driven directly on the same database, rows read and nothing written. SQLite, and
// PostgreSQL when CORVANTIS_TEST_POSTGRES_URL names a server.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "db/test_support.hpp"
#include "entities/jobs.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"
#include "web/api_test_support.hpp"

namespace config_api_bench {

using namespace corvantis;
using db::testing::run;

// A multiple of the 500-row batch used in the constructor, which inserts whole batches only:
// 100,000 / 500 gives 200 statements.
constexpr int kJobs = 100000;

// Members are declared in the order they are needed: the initializer list opens database from io
// and tmp, so both must come before it. Destruction runs backwards, so the router and the database
// go before the temporary directory that holds the SQLite file.
struct Bench {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::Database database;
  http::Router router;

  static db::Database open(boost::asio::io_context& io, const std::string& url) {
    return run(io, [&]() -> db::awaitable<db::Database> {
      auto d = co_await db::connect(url, db::testing::quiet(2));
      co_await migration::run_pending(d);
      co_return d;
    });
  }
  static std::string url_of(boost::asio::io_context& io, const db::testing::TempDir& tmp, bool postgres) {
    // Needs the variable to be set, which is why the benchmarks call skip_postgres before they
    // build a Bench.
    if (postgres) return db::testing::create_server_database(io, std::getenv("CORVANTIS_TEST_POSTGRES_URL"));
    return "sqlite:" + (tmp.path / "bench.db").string();
  }

  explicit Bench(bool postgres) : database(open(io, url_of(io, tmp, postgres))) {
    // Jobs spread over the kinds and states, inserted 500 to a statement in one transaction.
    run(io, [&]() -> db::awaitable<void> {
      auto tx = co_await database.begin();
      const auto now = std::chrono::system_clock::now();
      constexpr int kBatch = 500;
      for (int first = 0; first < kJobs; first += kBatch) {
        std::string sql =
            "INSERT INTO jobs (queue_type, payload, state, attempts, max_attempts, created_at, updated_at, paused) "
            "VALUES ";
        for (int i = 0; i < kBatch; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?)";
        db::Statement s(sql);
        for (int i = first; i < first + kBatch; ++i) {
          // Kinds are dealt out in turn, so with eleven of them each gets 9,090 or 9,091 jobs.
          const auto kind = kAllQueueKinds[static_cast<std::size_t>(i) % kQueueKindCount];
          // The test for 10 comes first, so job 70 is failed, not done. Over all jobs this gives
          // 10,000 failed, 12,857 done and 77,143 pending. No job is in_progress, so that count
          // comes back as zero.
          const char* state = i % 10 == 0 ? "failed" : i % 7 == 0 ? "done" : "pending";
          // Each job is one second younger than the one before, from 100,000 seconds old down to
          // 1, so no two share an updated_at and the order of a page is fixed.
          const auto at = now - std::chrono::seconds(kJobs - i);
          // Values are bound in column order. Adding i to 100000000000 keeps the last group of
          // device_id at twelve digits: job 42 ends in 100000000042.
          s.bind(std::string(as_str(kind)))
              .bind(db::Json(R"({"device_id":"00000000-0000-0000-0000-)" + std::to_string(100000000000 + i) +
                             R"(","ip":"10.0.)" + std::to_string(i % 256) + "." + std::to_string(i % 200) + "\"}"))
              .bind(std::string(state))
              .bind(std::int32_t{i % 3})
              .bind(std::int32_t{5})
              .bind(at)
              .bind(at)
              .bind(i % 13 == 0);
        }
        co_await tx.execute(std::move(s));
      }
      co_await tx.commit();
    });
    web::AppState state;
    state.queue = std::make_shared<queue::SqlQueueStore>(database);
    router = web::api_router(state, web::testing::open_gates());
  }

  std::string get(const std::string& target) {
    auto answer = web::testing::call(io, router, http::Verb::get, target);
    // Throwing keeps an error answer from being timed as if it were a normal one.
    if (answer.status() != http::Status::ok) throw Error("GET " + target + ": " + std::string(answer.body()));
    return std::string(answer.body());
  }
};

bool skip_postgres(benchmark::State& state, bool postgres) {
  if (postgres && !std::getenv("CORVANTIS_TEST_POSTGRES_URL")) {
    state.SkipWithError("CORVANTIS_TEST_POSTGRES_URL not set");
    return true;
  }
  return false;
}

// Expects a statement with two placeholders, the kind first. The second is a db::Value so that one
// helper serves both a state text and the paused flag. sql is held by reference, so a call that
// passes a temporary string must be awaited in the same expression.
db::awaitable<std::int64_t> count(db::Database& database, const std::string& sql, std::string kind, db::Value value) {
  db::Statement s(sql);
  s.bind(std::move(kind)).bind(std::move(value));
  auto row = co_await database.query_one(std::move(s));
  co_return row.get<std::int64_t>(std::size_t{0});
}

// state.range(0): 0 SQLite, 1 PostgreSQL; state.range(1): 0 through the router, 1 direct.
void BM_QueueCounters(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (skip_postgres(state, postgres)) return;
  Bench b(postgres);
  std::int64_t pending = 0;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      benchmark::DoNotOptimize(b.get("/api/queues"));
    } else {
      pending = run(b.io, [&]() -> db::awaitable<std::int64_t> {
        std::int64_t sum = 0;
        // Five statements per kind: three state counts, the paused count and the control row,
        // which makes 55 for the eleven kinds.
        for (const auto kind : kAllQueueKinds) {
          const std::string k(as_str(kind));
          for (const char* st : {"pending", "in_progress", "failed"})
            sum += co_await count(b.database, "SELECT COUNT(*) FROM jobs WHERE queue_type = ? AND state = ?", k,
                                  std::string(st));
          sum += co_await count(b.database, "SELECT COUNT(*) FROM jobs WHERE queue_type = ? AND paused = ?", k, true);
          db::Statement p("SELECT paused FROM queue_control WHERE queue_type = ?");
          p.bind(k);
          auto control = co_await b.database.query_optional(std::move(p));
          benchmark::DoNotOptimize(control);
        }
        co_return sum;
      });
    }
  }
  benchmark::DoNotOptimize(pending);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueCounters)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_QueueJobsPage(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (skip_postgres(state, postgres)) return;
  Bench b(postgres);
  const auto d = b.database.dialect();
  const std::string where = " WHERE queue_type = ? AND state = ?";
  const std::string select = "SELECT " + entities::jobs::select_list(d) + " FROM jobs" +
                             where + " ORDER BY updated_at DESC, id ASC LIMIT ? OFFSET ?";
  std::size_t jobs = 0;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      const auto body = b.get("/api/queues/metric_poll/jobs?state=pending&page=3");
      jobs = 0;
      // Counts jobs by the text that opens a job object. The seeded payloads start with device_id,
      // so they do not match and add nothing.
      for (auto at = body.find("{\"id\":"); at != std::string::npos; at = body.find("{\"id\":", at + 1)) ++jobs;
    } else {
      jobs = run(b.io, [&]() -> db::awaitable<std::size_t> {
        auto total = co_await count(b.database, "SELECT COUNT(*) FROM jobs" + where, "metric_poll", std::string("pending"));
        benchmark::DoNotOptimize(total);
        db::Statement s(select);
        // Page 3 at 50 jobs a page: LIMIT 50 and OFFSET (3 - 1) * 50 = 100, that is rows 101 to
        // 150.
        s.bind(std::string("metric_poll")).bind(std::string("pending")).bind(std::int64_t{50}).bind(std::int64_t{100});
        auto rows = co_await b.database.query(std::move(s));
        co_return queue::jobs_from_rows(rows).size();
      });
    }
  }
  // metric_poll has thousands of pending jobs, so a full page is expected from either side;
  // another number means the two did not do the same work.
  if (jobs != 50) state.SkipWithError("the page is not full");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueJobsPage)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace config_api_bench
