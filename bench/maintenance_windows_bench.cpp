// What alert evaluation pays per device for maintenance windows: listing every window afresh
// (the store keeps no cache) and scanning them for the device, with 10, 100 and 1000 windows,
// none covering the device so the whole list is scanned.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <boost/uuid/random_generator.hpp>

#include "config_store/maintenance_windows.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace maintenance_windows_bench {

using namespace corvantis;
using config_store::MaintenanceWindow;
using db::testing::run;

// Builds windows that are all open now, from an hour ago until tomorrow, so the time test can't
// rule one out early and the subnets, profiles and device ids have to be compared.
std::vector<MaintenanceWindow> windows(int count) {
  boost::uuids::random_generator gen;
  const auto now = std::chrono::system_clock::now();
  std::vector<MaintenanceWindow> out;
  for (int i = 0; i < count; ++i) {
    MaintenanceWindow w;
    w.id = gen();
    w.name = "window " + std::to_string(i);
    w.starts_at = now - std::chrono::hours(1);
    w.ends_at = now + std::chrono::hours(24);
    for (int s = 0; s < 4; ++s)
      w.subnets.push_back({"10." + std::to_string(i % 200) + "." + std::to_string(s * 16) + ".0", "255.255.240.0"});
    w.profiles = {"cisco-ios", "junos"};
    w.device_ids = {gen(), gen()};
    out.push_back(std::move(w));
  }
  return out;
}

void BM_MaintenanceActiveScan(benchmark::State& state) {
  const auto list = windows(static_cast<int>(state.range(0)));
  const std::optional<std::string> profile = "routeros";
  const auto device = boost::uuids::random_generator()();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    bool active = config_store::maintenance_active(list, "192.168.7.9", profile, device, now);
    benchmark::DoNotOptimize(active);
  }
  // An item is one window tested, which makes the rates for 10 and 1000 windows comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaintenanceActiveScan)->Arg(10)->Arg(100)->Arg(1000);

// Database, migrations and saves come before the loop, so the timing covers the list read and the
// scan.
void BM_ListThenScanSqlite(benchmark::State& state) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::PoolOptions options;
  options.log_statements = false;
  auto db = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await db::connect("sqlite:" + (tmp.path / "bench.db").string(), options);
    // Creates the tables the store needs, so it has to finish before the first save.
    co_await migration::run_pending(d);
    co_return d;
  });
  config_store::SqlMaintenanceWindowStore store(db);
  for (const auto& w : windows(static_cast<int>(state.range(0)))) run(io, [&]() { return store.save(w); });
  const std::optional<std::string> profile = "routeros";
  const auto device = boost::uuids::random_generator()();
  for (auto _ : state) {
    auto list = run(io, [&]() { return store.list(); });
    // The clock is read on each pass here, as part of the measured work; the windows stay open for
    // 24 hours, so the outcome doesn't change during a run.
    bool active =
        config_store::maintenance_active(list, "192.168.7.9", profile, device, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(active);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListThenScanSqlite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace maintenance_windows_bench
