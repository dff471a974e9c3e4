// Topology edges of one rule with 10k devices and 30k claims on SQLite, beside the three raw
// SELECTs they are derived from, in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "topology/store.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace {

using namespace corvantis;
constexpr int kDevices = 10'000;
constexpr int kNeighbourSteps[] = {1, 2, 97};
constexpr const char* kRawSelects[] = {
    "SELECT device_id, my_key, \"rank\" FROM topology_device_keys WHERE rule_name = ?",
    "SELECT claimer_device_id, claimed_key FROM topology_claims WHERE rule_name = ?",
    "SELECT device_a, device_b, upstream_device_id FROM topology_hierarchy_overrides WHERE rule_name = ?"};

db::Uuid device(int n) {
  db::Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n >> 8);
  u.data[1] = static_cast<std::uint8_t>(n);
  u.data[15] = 1;
  return u;
}

struct Fixture {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database db{nullptr};
  std::shared_ptr<topology::SqlTopologyStore> store;

  Fixture() {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      db = co_await db::connect("sqlite:" + (dir.path / "bench.db").string(), db::testing::quiet());
      co_await migration::run_pending(db);
      const db::Timestamp now = std::chrono::system_clock::now();
      db::Statement rule("INSERT INTO topology_rules (id, name, my_key_expression, enabled, created_at, updated_at) "
                         "VALUES (?, 'lldp', 'x', ?, ?, ?)");
      rule.bind(device(0)).bind(true).bind(now).bind(now);
      co_await db.execute(std::move(rule));
      store = topology::SqlTopologyStore::create(db);
      // A ring with a chord: every device claims three neighbours.
      for (int i = 0; i < kDevices; ++i) {
        std::vector<std::string> claims;
        for (int k : kNeighbourSteps) claims.push_back("k" + std::to_string((i + k) % kDevices));
        co_await store->record_device_topology("lldp", device(i), "k" + std::to_string(i), std::move(claims),
                                               static_cast<double>(i % 3));
      }
    });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EdgesOfARule(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    db::testing::run(f.io, [&]() -> db::awaitable<void> { n = (co_await f.store->edges("lldp")).size(); });
  }
  state.counters["edges"] = static_cast<double>(n);
}

void BM_ThreeRawSelects(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    db::testing::run(f.io, [&]() -> db::awaitable<void> {
      for (const char* sql : kRawSelects) {
        db::Statement s(sql);
        s.bind(std::string("lldp"));
        auto rows = co_await f.db.query(std::move(s));
        benchmark::DoNotOptimize(rows);
      }
    });
  }
}

BENCHMARK(BM_ThreeRawSelects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgesOfARule)->Unit(benchmark::kMillisecond);

}  // namespace
