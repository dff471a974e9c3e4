// Cost of a log call that no output takes, of one that reaches all four outputs, and the
// rate at which the log persister stores entries in SQLite and PostgreSQL.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "db/sql.hpp"
#include "logging/log.hpp"
#include "logging/output.hpp"
#include "logging/setup.hpp"
#include "log_store/sql_store.hpp"

namespace logging_bench {

using namespace corvantis;
namespace asio = boost::asio;

// Accepts an event and does nothing with it, so a route that ends here costs no more than its
// filter.
struct Discard : logging::Output {
  void write(const logging::Event&) noexcept override {}
};

// The target matches no directive of the filter, so the default level info decides, and DEBUG lies
// below it. The loop therefore times a call that is refused before any output sees it.
void BM_FilteredOut(benchmark::State& state) {
  logging::install_outputs({logging::Route{*logging::Filter::parse("info,corvantis_db=warn"), std::make_shared<Discard>()}});
  std::int64_t device_id = 42;
  for (auto _ : state) {
    CORVANTIS_LOG_DEBUG("corvantis_snmp::client", "poll answered", field("device_id", device_id),
                        field("ip", "192.0.2.7"), field("elapsed_ms", 12.5));
    // Makes the compiler assume device_id may have changed, so it can't fold the field to the
    // constant 42.
    benchmark::DoNotOptimize(device_id);
  }
}
BENCHMARK(BM_FilteredOut);

void BM_FilteredOutByTarget(benchmark::State& state) {
  // The default level lets INFO through, so the per-target directive has to decide.
  logging::install_outputs({logging::Route{*logging::Filter::parse("info,corvantis_db=warn"), std::make_shared<Discard>()}});
  for (auto _ : state) {
    // The target starts with corvantis_db, whose directive asks for warn, so INFO is refused here
    // although the default would pass it.
    CORVANTIS_LOG_INFO("corvantis_db::query", "executed statement", field("db.statement", "SELECT 1"));
  }
}
BENCHMARK(BM_FilteredOutByTarget);

// Set up once for all threads of a run: the console goes to /dev/null and a reader drains
// the stored-log channel as the persister would.
struct AllOutputs {
  // Copy of the original stdout descriptor, which stop_all_outputs puts back; -1 until it has been
  // taken.
  int saved_stdout = -1;
  std::filesystem::path dir;
  std::optional<logging::LoggingHandles> handles;
  // Set by the teardown while the drain thread polls it, hence atomic.
  std::atomic<bool> done{false};
  std::thread drain;
};
// Setup, teardown and the drain thread reach the shared state through this pointer; it is null
// outside a run.
AllOutputs* all_outputs = nullptr;

void start_all_outputs(const benchmark::State&) {
  all_outputs = new AllOutputs;
  // Text still buffered for the console would otherwise end up in /dev/null.
  std::fflush(stdout);
  // The copy has to come before freopen, which closes the stream's old file; after that the
  // console could no longer be restored.
  all_outputs->saved_stdout = dup(STDOUT_FILENO);
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  // The process id keeps two benchmark processes out of each other's directory.
  all_outputs->dir = std::filesystem::temp_directory_path() / ("corvantis-log-bench-" + std::to_string(getpid()));
  bootstrap::LoggingConfig config;
  config.level = "trace";
  config.file = (all_outputs->dir / "bench.log").string();
  all_outputs->handles.emplace(logging::init_logging(config));
  // Started after handles is filled, because the thread reads log_rx from it. It empties the
  // channel, sleeps a millisecond and then looks at done again.
  all_outputs->drain = std::thread([] {
    while (!all_outputs->done.load()) {
      while (all_outputs->handles->log_rx.try_receive()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

// The order matters: the drain thread is joined before handles is reset, since it receives from
// it, and the logger is switched to a discarding route before the handles behind the old outputs
// go. The directory is removed after that.
void stop_all_outputs(const benchmark::State&) {
  all_outputs->done = true;
  all_outputs->drain.join();
  logging::install_outputs({logging::Route{*logging::Filter::parse("off"), std::make_shared<Discard>()}});
  all_outputs->handles.reset();
  // Lines still buffered belong to /dev/null; flushing after dup2 would print them on the console.
  std::fflush(stdout);
  dup2(all_outputs->saved_stdout, STDOUT_FILENO);
  close(all_outputs->saved_stdout);
  std::filesystem::remove_all(all_outputs->dir);
  delete all_outputs;
  all_outputs = nullptr;
}

// With four threads this body runs in all of them at once against the same outputs, so the figure
// includes any contention between them.
void BM_AllFourOutputs(benchmark::State& state) {
  std::int64_t device_id = 42;
  for (auto _ : state) {
    CORVANTIS_LOG_INFO("corvantis_snmp::client", "poll answered", field("device_id", device_id),
                       field("ip", "192.0.2.7"), field("elapsed_ms", 12.5));
  }
}
BENCHMARK(BM_AllFourOutputs)->Setup(start_all_outputs)->Teardown(stop_all_outputs)->Threads(1)->Threads(4)->UseRealTime();

// Runs one coroutine to its end on io and rethrows its exception in the caller. The completion
// handler may capture error by reference because run() returns before this function does.
template <class F>
void run(asio::io_context& io, F&& f) {
  std::exception_ptr error;
  asio::co_spawn(io, std::forward<F>(f), [&](std::exception_ptr e) { error = e; });
  // An io_context that has run out of work stays stopped, so without this a second call would
  // return at once with the coroutine not run.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

void persister_rate(benchmark::State& state, const std::string& url, bool wal = false) {
  // Turns the program's own logging off, so that only the entries offered below are measured.
  logging::install_outputs({logging::Route{*logging::Filter::parse("off"), std::make_shared<Discard>()}});
  asio::io_context io;
  std::optional<db::Database> database;
  db::PoolOptions options;
  options.log_statements = false;
  run(io, [&]() -> asio::awaitable<void> {
    if (wal) {
      auto sqlite = db::parse_sqlite_url(url);
      sqlite.journal_mode = "WAL";
      sqlite.synchronous = "NORMAL";
      database = co_await db::connect_sqlite(sqlite, options);
    } else {
      database = co_await db::connect(url, options);
    }
    const auto d = database->dialect();
    // Dropping the table first means each call starts empty, also on a PostgreSQL database that an
    // earlier run has filled. The dialect supplies the column types, so one script serves both
    // databases.
    co_await database->execute_script("DROP TABLE IF EXISTS logs");
    co_await database->execute_script(
        "CREATE TABLE logs (id " + d.auto_increment_primary_key() + ", ts " + d.type_name(db::ColumnType::TimestampTz) +
        " NOT NULL, level text NOT NULL, target text NOT NULL, message text NOT NULL, fields " +
        d.type_name(db::ColumnType::Json) + " NOT NULL)");
  });
  auto store = std::make_shared<log_store::SqlLogStore>(*database);
  const std::size_t batch = 1000;
  for (auto _ : state) {
    // A new channel per iteration, because the receiver is moved into the persister and the sender
    // is destroyed to end it.
    auto channel = logging::LogChannel::create();
    for (std::size_t i = 0; i < batch; ++i) {
      channel.sender.offer(logging::LogEntry{std::chrono::system_clock::now(), "INFO", "corvantis_snmp::client",
                                             "poll answered", {{"device_id", std::to_string(i)}, {"ip", "192.0.2.7"}}});
    }
    logging::spawn_log_persister(io.get_executor(), std::move(channel.receiver), store);
    { auto last = std::move(channel.sender); }
    // The last sender is gone by now, so the persister can finish what is queued and end; run()
    // returns only once no work is left.
    io.restart();
    io.run();
  }
  // An item is one log entry, so 5 iterations count as 5000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void BM_PersisterSqlite(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvantis-log-bench-db-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  persister_rate(state, "sqlite:" + (dir / "logs.db").string());
  // The database and store were locals of persister_rate, so they are released before their
  // directory is deleted.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PersisterSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a write-ahead log and normal synchronisation: no file sync per insert.
void BM_PersisterSqliteWal(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvantis-log-bench-wal-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  persister_rate(state, "sqlite:" + (dir / "logs.db").string(), true);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PersisterSqliteWal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersisterPostgres(benchmark::State& state) {
  const char* url = std::getenv("CORVANTIS_TEST_POSTGRES_URL");
  // An empty variable counts as unset. SkipWithError doesn't leave the function, so the return is
  // needed to keep from connecting.
  if (!url || !*url) {
    state.SkipWithError("CORVANTIS_TEST_POSTGRES_URL is not set; run through scripts/test-services");
    return;
  }
  persister_rate(state, url);
}
BENCHMARK(BM_PersisterPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace logging_bench
