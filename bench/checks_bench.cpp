// Service checks and reachability throughput, each beside its ceiling in the same run:
//   - TCP checks/s beside a bare Asio connect-and-close to the same nginx port;
//   - HTTP checks/s beside a bare HttpClient GET of the same nginx page (a 204 page, whose
//     connections both keep, and a page with a small body, which a check does not download);
//   - reachability jobs/s on SQLite (claim, run, complete by 8 workers, as the pool does) with
//     an instant pinger, beside the need of 10,000 devices every 60 s (167 jobs/s).
// Checks run 32 at a time on one thread. Runs inside scripts/test-services (nginx).

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <functional>

#include "checks/chains.hpp"
#include "checks/service_checker.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "http/client.hpp"
#include "migration/migrator.hpp"
#include "queue/payloads.hpp"
#include "queue/sql_store.hpp"

namespace checks_bench {

using namespace corvantis;
namespace asio = boost::asio;
constexpr int kInFlight = 32;
constexpr int kPerIteration = 512;

std::optional<std::pair<std::string, std::uint16_t>> nginx() {
  const char* v = std::getenv("CORVANTIS_TEST_HTTP");
  if (!v) return std::nullopt;
  std::string s(v);
  const auto colon = s.rfind(':');
  return std::pair{s.substr(0, colon), static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1)))};
}

// Runs `one` kPerIteration times, kInFlight at once, on `io`; false when any run failed.
bool run_batch(asio::io_context& io, const std::function<asio::awaitable<bool>()>& one) {
  int left = kPerIteration;
  bool all_ok = true;
  for (int w = 0; w < kInFlight; ++w)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (left > 0) {
            --left;
            const bool ok = co_await one();
            all_ok = all_ok && ok;
          }
        },
        asio::detached);
  io.restart();
  io.run();
  return all_ok;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration);
}

checks::ServiceCheckRequest check_of(checks::ServiceCheckProtocol protocol, const std::string& host, std::uint16_t port,
                                     std::string path = "/") {
  checks::ServiceCheckRequest r;
  r.protocol = protocol;
  r.target = host;
  r.port = port;
  r.path = std::move(path);
  r.timeout = std::chrono::milliseconds(2000);
  return r;
}

void BM_TcpCheck(benchmark::State& state) {
  auto peer = nginx();
  if (!peer) return state.SkipWithError("CORVANTIS_TEST_HTTP is not set");
  asio::io_context io;
  auto checker = checks::make_service_checker(io.get_executor());
  const auto request = check_of(checks::ServiceCheckProtocol::Tcp, peer->first, peer->second);
  for (auto _ : state) {
    const bool ok = run_batch(io, [&]() -> asio::awaitable<bool> {
      auto outcome = co_await checker->check(request);
      co_return outcome.ok;
    });
    if (!ok) return state.SkipWithError("a check failed");
  }
  report(state);
}
BENCHMARK(BM_TcpCheck)->UseRealTime()->MinTime(2.0);

void BM_BareTcpConnectClose(benchmark::State& state) {
  auto peer = nginx();
  if (!peer) return state.SkipWithError("CORVANTIS_TEST_HTTP is not set");
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(peer->first), peer->second);
  for (auto _ : state) {
    const bool ok = run_batch(io, [&]() -> asio::awaitable<bool> {
      asio::ip::tcp::socket socket(io);
      auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return !ec;
    });
    if (!ok) return state.SkipWithError("a connect failed");
  }
  report(state);
}
BENCHMARK(BM_BareTcpConnectClose)->UseRealTime()->MinTime(2.0);

// state.range(0): 0 the 204 page, 1 the page with a small body.
const char* page_of(const benchmark::State& state) { return state.range(0) == 0 ? "/empty" : "/ok"; }

void BM_HttpCheck(benchmark::State& state) {
  auto peer = nginx();
  if (!peer) return state.SkipWithError("CORVANTIS_TEST_HTTP is not set");
  asio::io_context io;
  auto checker = checks::make_service_checker(io.get_executor());
  const auto request = check_of(checks::ServiceCheckProtocol::Http, peer->first, peer->second, page_of(state));
  for (auto _ : state) {
    const bool ok = run_batch(io, [&]() -> asio::awaitable<bool> {
      auto outcome = co_await checker->check(request);
      co_return outcome.ok;
    });
    if (!ok) return state.SkipWithError("a check failed");
  }
  report(state);
}
BENCHMARK(BM_HttpCheck)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_BareHttpGet(benchmark::State& state) {
  auto peer = nginx();
  if (!peer) return state.SkipWithError("CORVANTIS_TEST_HTTP is not set");
  asio::io_context io;
  http::ClientOptions options;
  options.verify_tls = false;
  http::HttpClient client(io.get_executor(), options);
  const std::string url = "http://" + peer->first + ":" + std::to_string(peer->second) + page_of(state);
  for (auto _ : state) {
    const bool ok = run_batch(io, [&]() -> asio::awaitable<bool> {
      http::HttpRequest get("GET", url);
      auto response = co_await client.send(std::move(get));
      co_return response.status / 100 == 2;
    });
    if (!ok) return state.SkipWithError("a request failed");
  }
  report(state);
}
BENCHMARK(BM_BareHttpGet)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// Runs `task` on `io` until it ends, leaving other work (sleeping re-arm tasks) pending.
void run_until_done(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
}

class InstantPinger final : public ping::Pinger {
 public:
  asio::awaitable<ping::PingOutcome> ping(std::string, std::chrono::milliseconds, std::uint32_t) override {
    co_return ping::PingOutcome{true, 0.0};
  }
};

// Reachability jobs through the store's claim and complete, 8 workers, on SQLite in memory
// (the default storage) and in a file opened as the agent opens a configured one.
void BM_ReachabilityJobs(benchmark::State& state) {
  constexpr int kDevices = 2000;
  constexpr int kWorkers = 8;
  asio::io_context io;
  db::testing::TempDir tmp;
  const bool memory = state.range(0) == 0;
  const std::string url = memory ? db::memory_database_url() : "sqlite:" + (tmp.path / "bench.db").string();
  checks::ReachabilityContext context;
  std::shared_ptr<queue::SqlQueueStore> queue;
  std::vector<checks::Uuid> ids;
  db::testing::run(io, [&]() -> asio::awaitable<void> {
    if (memory) co_await db::open_memory_keepalive(url);
    db::PoolOptions options;
    options.log_statements = false;
    std::optional<db::Database> opened;
    if (memory) {
      auto d = co_await db::connect(url, options);
      opened.emplace(std::move(d));
    } else {
      // The settings the agent opens a configured SQLite file with.
      const auto file = db::sqlite_file_options((tmp.path / "bench.db").string());
      auto d = co_await db::connect_sqlite(file, options);
      opened.emplace(std::move(d));
    }
    auto database = *opened;
    co_await db::sqlite_after_connect(database);
    co_await migration::run_pending(database);
    queue = std::make_shared<queue::SqlQueueStore>(database);
    auto metrics = devices::SqlMetricStore::create(database);
    context.queue = queue;
    context.devices = std::make_shared<devices::SqlDeviceStore>(database, metrics, nullptr);
    context.pinger = std::make_shared<InstantPinger>();
    context.snmp = snmp::make_snmp_client();
    context.discovery_configs = config_store::SqlDiscoveryConfigStore::create(database, nullptr);
    context.settings = config_store::SqlSettingsStore::create(database, nullptr);
    for (int i = 0; i < kDevices; ++i) {
      auto r = co_await context.devices->register_ip("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
      ids.push_back(r.device_id);
    }
  });
  std::int64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run_until_done(io, [&]() -> asio::awaitable<void> {
      co_await queue->clear_jobs(QueueKind::ReachabilityPoll, std::nullopt);
      co_await queue->clear_jobs(QueueKind::AlertEval, std::nullopt);
      // Fresh chains each round; the last round's sleeping re-arms end with their object.
      if (context.chains) context.chains->shutdown();
      context.chains = chains::DeviceChains::create(queue, io.get_executor());
      for (const auto& id : ids) {
        const auto chain = chains::ChainKey::reachability(id);
        co_await context.chains->start(chain, 0);
      }
    }());
    state.ResumeTiming();
    run_until_done(io, [&]() -> asio::awaitable<void> {
      int remaining = kDevices;
      int finished = 0;
      for (int w = 0; w < kWorkers; ++w)
        asio::co_spawn(
            io,
            [&, w]() -> asio::awaitable<void> {
              const std::string worker = "bench-" + std::to_string(w);
              while (remaining > 0) {
                auto jobs = co_await queue->claim(QueueKind::ReachabilityPoll, worker, 8);
                if (jobs.empty()) break;
                for (auto& job : jobs) {
                  const auto id = job.id;
                  co_await checks::run_reachability_poll_job(context, std::move(job));
                  co_await queue->complete(id);
                  --remaining;
                }
              }
              ++finished;
            },
            asio::detached);
      // Wait for the workers (the re-arms sleep a minute and are stopped below).
      asio::steady_timer tick(io);
      while (finished < kWorkers) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
      }
    }());
    done += kDevices;
  }
  context.chains->shutdown();
  io.restart();
  io.run();
  state.SetItemsProcessed(done);
  state.counters["need_per_s"] = 167;
}
BENCHMARK(BM_ReachabilityJobs)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace checks_bench
