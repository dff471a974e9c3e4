// Connection pool hand-out under contention: 65 tasks on the default 64-connection pool, and
// the one-connection pool of a memory database, each task acquiring, running a trivial query
// or not, and giving the connection back.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "db/registry.hpp"
#include "db/sql.hpp"

namespace db_bench {

namespace asio = boost::asio;
using namespace corvantis;

constexpr int kTasks = 65;
constexpr int kRoundsPerTask = 20;

db::Database open_pool(asio::io_context& io, const db::SqliteOptions& s, std::uint32_t max) {
  std::optional<db::Database> out;
  db::PoolOptions o;
  o.max_connections = max;
  o.log_statements = false;
  o.test_before_acquire = false;  // measure the hand-out itself
  asio::co_spawn(io, [&]() -> db::awaitable<void> { out.emplace(co_await db::connect_sqlite(s, o)); },
                 asio::detached);
  io.run();
  io.restart();
  // Open every connection once so the measurement is hand-out, not connection set-up.
  asio::co_spawn(
      io,
      [&]() -> db::awaitable<void> {
        std::vector<db::PooledConnection> all;
        for (std::uint32_t i = 0; i < max; ++i) all.push_back(co_await out->acquire());
      },
      asio::detached);
  io.run();
  io.restart();
  return *out;
}

void contend(benchmark::State& state, db::Database& db, asio::io_context& io, bool query) {
  for (auto _ : state) {
    int done = 0;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          io,
          [&]() -> db::awaitable<void> {
            for (int r = 0; r < kRoundsPerTask; ++r) {
              auto c = co_await db.acquire();
              if (query) co_await c.execute_script("SELECT 1");
            }
            ++done;
          },
          asio::detached);
    }
    io.run();
    io.restart();
    if (done != kTasks) state.SkipWithError("a task did not finish");
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kRoundsPerTask);
}

void BM_Pool64_65Tasks(benchmark::State& state) {
  asio::io_context io;
  auto dir = std::filesystem::temp_directory_path() / "corvantis-db-bench";
  std::filesystem::create_directories(dir);
  db::SqliteOptions s;
  s.filename = (dir / "bench.db").string();
  s.journal_mode = "WAL";
  auto db = open_pool(io, s, 64);
  contend(state, db, io, state.range(0) != 0);
}
BENCHMARK(BM_Pool64_65Tasks)->Arg(0)->Arg(1)->ArgName("query")->UseRealTime();

void BM_MemoryPool1_65Tasks(benchmark::State& state) {
  asio::io_context io;
  auto s = db::parse_sqlite_url(db::memory_database_url());
  auto db = open_pool(io, s, 1);
  contend(state, db, io, state.range(0) != 0);
}
BENCHMARK(BM_MemoryPool1_65Tasks)->Arg(0)->Arg(1)->ArgName("query")->UseRealTime();

}  // namespace db_bench
