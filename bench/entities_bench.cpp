// Reading 100k metric-history rows into records through the row model (column names resolved
// once per result set) beside a hand-written loop that reads by fixed position, on SQLite,
// PostgreSQL and MariaDB. Run inside scripts/test-services for the two servers.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "db/sql.hpp"
#include "entities/device_metric_history.hpp"
#include "entities/test_support.hpp"

namespace entities_bench {

using namespace corvantis;
namespace asio = boost::asio;
namespace history = entities::device_metric_history;

// Times three ways of getting metric-history records out of a database: mapping already fetched
// rows through the row model, mapping the same rows by position, and running the select and the
// mapping together. The first benchmark that asks for a backend fills a table there and keeps both
// the fetched rows and the open database in a cache, so the later ones reuse them and the load
// stays outside the timed loops. Database work is written as coroutines, which a small helper
// drives to completion on one shared io_context. A server backend whose address is not in the
// environment is skipped with a message.
constexpr int kRows = 100'000;

// Blocks until the coroutine made by f has finished, then returns its value or rethrows its
// exception on the calling thread. The result passes through std::optional<T>, so T needs no
// default constructor but cannot be void. Capturing by reference is fine because run() does not
// return before the coroutine is done.
template <class F>
auto run(asio::io_context& io, F&& f) {
  using T = typename decltype(f())::value_type;
  std::exception_ptr error;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> db::awaitable<void> { out.emplace(co_await f()); },
                 [&](std::exception_ptr e) { error = e; });
  // The io_context is shared by all calls, and the run() of an earlier call leaves it stopped.
  // Without restart() the next run() would return at once and out would still be empty.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

struct Loaded {
  std::optional<db::Database> db;
  std::vector<db::Row> rows;
};

// The rows of one backend, loaded once: a fresh database, 100k rows, one select.
asio::io_context& bench_io() {
  static asio::io_context io;
  return io;
}

// Returns the cached data of a backend, or fills it on first use. If the environment variable is
// missing, it sets why and returns null without caching anything. The pointer stays valid for
// later calls, since the map owns each Loaded through a unique_ptr.
Loaded* load(db::Backend backend, std::string& why) {
  // The pools live as long as the cache, so the context they run on is made first.
  asio::io_context& io = bench_io();
  static std::map<db::Backend, std::unique_ptr<Loaded>> cache;
  if (auto it = cache.find(backend); it != cache.end()) return it->second.get();
  std::string url;
  if (backend == db::Backend::Sqlite) {
    auto dir = std::filesystem::temp_directory_path() / ("corvantis-entities-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    url = "sqlite:" + (dir / "bench.db").string();
  } else {
    const char* var = backend == db::Backend::Postgres ? "CORVANTIS_TEST_POSTGRES_URL" : "CORVANTIS_TEST_MYSQL_URL";
    const char* admin = std::getenv(var);
    if (!admin) {
      why = std::string(var) + " is not set (run inside scripts/test-services)";
      return nullptr;
    }
    url = admin;
  }
  auto loaded = std::make_unique<Loaded>();
  run(io, [&]() -> db::awaitable<int> {
    db::PoolOptions o;
    o.max_connections = 1;
    o.log_statements = false;
    auto db = co_await db::connect(url, o);
    // The servers keep their tables between runs, so an old table is dropped before the new one is
    // made.
    co_await db.execute_script("DROP TABLE IF EXISTS device_metric_history");
    co_await entities::testing::create_table<history::Entity>(db);
    {
    auto tx = co_await db.begin();
    // Each insert binds 500 rows of 6 values, 3000 parameters, and 200 inserts make up the 100,000
    // rows. The inner loop runs to start + batch without checking kRows, so kRows has to stay a
    // multiple of batch.
    const int batch = 500;
    const auto t0 = std::chrono::system_clock::now();
    for (int start = 0; start < kRows; start += batch) {
      std::string sql =
          "INSERT INTO device_metric_history (device_id, name, value, error, first_observed_at, last_observed_at) VALUES ";
      std::vector<db::Value> values;
      for (int i = start; i < start + batch; ++i) {
        sql += i == start ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
        db::Uuid id{};
        // Only the first byte varies, which spreads the rows over 251 device ids.
        id.data[0] = static_cast<std::uint8_t>(i % 251);
        values.emplace_back(id);
        values.emplace_back(std::string("ifInOctets"));
        values.emplace_back(db::Json("{\"Counter\":" + std::to_string(i) + "}"));
        // Rows 0, 10, 20 and so on carry an error text and the other nine in ten a null, so both
        // branches of the optional column are read.
        values.emplace_back(i % 10 == 0 ? db::Value(std::string("timeout")) : db::Value(db::Null{db::ValueKind::Text}));
        values.emplace_back(t0 + std::chrono::seconds(i));
        values.emplace_back(t0 + std::chrono::seconds(i + 60));
      }
      db::Statement full(sql);
      for (auto& v : values) full.bind(std::move(v));
      co_await tx.execute(std::move(full));
    }
    co_await tx.commit();
    }  // the one connection goes back to the pool here
    loaded->rows = co_await db.query("SELECT " + history::select_list(db.dialect()) + " FROM device_metric_history");
    loaded->db.emplace(std::move(db));
    // The value is not used; run() needs a result type other than void.
    co_return 0;
  });
  return (cache[backend] = std::move(loaded)).get();
}

// Relies on the column order of history::select_list: id, device_id, name, value, error, then the
// two timestamps. A change of that order must be repeated here, because nothing checks names. A
// null value column leaves r.value as the Record constructor made it.
history::Record positional(const db::Row& row) {
  history::Record r;
  r.id = row.get<std::int64_t>(std::size_t{0});
  r.device_id = row.get<db::Uuid>(std::size_t{1});
  r.name = row.get<std::string>(std::size_t{2});
  if (auto v = row.get<std::optional<db::Json>>(std::size_t{3})) r.value = json::parse(v->text).value();
  r.error = row.get<std::optional<std::string>>(std::size_t{4});
  r.first_observed_at = row.get<db::Timestamp>(std::size_t{5});
  r.last_observed_at = row.get<db::Timestamp>(std::size_t{6});
  return r;
}

void BM_ReadRows(benchmark::State& state, db::Backend backend) {
  std::string why;
  Loaded* data = load(backend, why);
  if (!data) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    auto records = history::read_rows(data->rows);
    benchmark::DoNotOptimize(records.data());
  }
  // Counting rows as items makes the reported rate rows per second, comparable between the
  // benchmarks.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data->rows.size()));
}

void BM_PositionalLoop(benchmark::State& state, db::Backend backend) {
  std::string why;
  Loaded* data = load(backend, why);
  if (!data) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<history::Record> records;
    records.reserve(data->rows.size());
    for (const auto& row : data->rows) records.push_back(positional(row));
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data->rows.size()));
}

// Query and read together: what a store pays for a 100k-row history select.
void BM_QueryAndReadRows(benchmark::State& state, db::Backend backend) {
  std::string why;
  Loaded* data = load(backend, why);
  if (!data) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    auto records = run(bench_io(), [&]() -> db::awaitable<std::vector<history::Record>> {
      auto rows = co_await data->db->query("SELECT " + history::select_list(data->db->dialect()) +
                                           " FROM device_metric_history");
      co_return history::read_rows(rows);
    });
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK_CAPTURE(BM_ReadRows, sqlite, db::Backend::Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PositionalLoop, sqlite, db::Backend::Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryAndReadRows, sqlite, db::Backend::Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRows, postgres, db::Backend::Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PositionalLoop, postgres, db::Backend::Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryAndReadRows, postgres, db::Backend::Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRows, mariadb, db::Backend::MySql)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PositionalLoop, mariadb, db::Backend::MySql)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryAndReadRows, mariadb, db::Backend::MySql)->Unit(benchmark::kMillisecond);

}  // namespace entities_bench
