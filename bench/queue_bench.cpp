// Job queue throughput: enqueue, and claim+complete with 8 and 64 concurrent workers, through
// SqlQueueStore beside the same statements sent directly (the ceiling), on SQLite and, when
// their URLs are set, PostgreSQL and MariaDB.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/store.hpp"

namespace {

using namespace corvantis;
using db::testing::run;

std::string url_of(int backend, boost::asio::io_context& io, db::testing::TempDir& tmp) {
  const char* var = backend == 0 ? "CORVANTIS_TEST_POSTGRES_URL" : backend == 1 ? "CORVANTIS_TEST_MYSQL_URL" : nullptr;
  if (!var) return "sqlite:" + (tmp.path / "bench.db").string();
  const char* admin = std::getenv(var);
  if (!admin) return {};
  return db::testing::create_server_database(io, admin);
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
  constexpr int kJobs = 1000;
  db::PoolOptions o;
  o.max_connections = static_cast<std::uint32_t>(workers);
  o.log_statements = false;
  auto database = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await db::connect(url, o);
    co_await migration::run_pending(d);
    co_return d;
  });
  queue::SqlQueueStore store(database);
  std::int64_t processed = 0;
  for (auto _ : state) {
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
            const std::string id = "snmp_poll-" + std::to_string(w);
            for (;;) {
              std::vector<std::int64_t> got;
              try {
                if (direct) {
                  auto tx = co_await database.begin();
                  db::Statement pick("SELECT id FROM jobs WHERE queue_type = 'snmp_poll' AND state = 'pending' AND paused = ? ORDER BY id LIMIT 8" +
                                     std::string(database.dialect().for_update_skip_locked()));
                  pick.bind(false);
                  auto rows = co_await tx.query(std::move(pick));
                  for (const auto& r : rows) {
                    db::Statement u("UPDATE jobs SET state = 'in_progress', locked_by = ?, attempts = attempts + 1 WHERE id = ?");
                    u.bind(id).bind(r.get<std::int64_t>(std::size_t{0}));
                    co_await tx.execute(std::move(u));
                    got.push_back(r.get<std::int64_t>(std::size_t{0}));
                  }
                  co_await tx.commit();
                  for (auto j : got) co_await database.execute(db::Statement("DELETE FROM jobs WHERE id = ?").bind(j));
                } else {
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
              processed += static_cast<std::int64_t>(got.size());
            }
            --running;
          },
          boost::asio::detached);
    }
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(processed);
}

void BM_Enqueue(benchmark::State& state) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  const auto url = url_of(static_cast<int>(state.range(0)), io, tmp);
  if (url.empty()) {
    state.SkipWithError("server URL not set");
    return;
  }
  const bool direct = state.range(1) == 1;
  db::PoolOptions o;
  o.max_connections = 2;
  o.log_statements = false;
  auto database = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await db::connect(url, o);
    co_await migration::run_pending(d);
    co_return d;
  });
  queue::SqlQueueStore store(database);
  int i = 0;
  for (auto _ : state) {
    run(io, [&]() -> db::awaitable<void> {
      if (direct) {
        db::Statement s("INSERT INTO jobs (queue_type, payload, dedupe_key, state, attempts, max_attempts, created_at, updated_at, paused) VALUES ('discovery', ?, ?, 'pending', 0, 5, ?, ?, ?)");
        const auto now = std::chrono::system_clock::now();
        s.bind(db::Json(json::write(payload(i)))).bind(std::to_string(i)).bind(now).bind(now).bind(false);
        co_await database.execute(std::move(s));
      } else {
        co_await store.enqueue(QueueKind::Discovery, payload(i), std::to_string(i));
      }
    });
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Enqueue)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClaimComplete)->ArgsProduct({{0, 1, 2}, {8, 64}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
