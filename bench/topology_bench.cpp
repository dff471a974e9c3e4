// Topology edges of one rule with 10k devices and 30k claims, on SQLite and on the harness's
// PostgreSQL, each beside the three raw SELECTs they are derived from, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "topology/store.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace topology_bench {

using namespace corvantis;
// Times reading a rule's edges through the store against running plain SELECTs on the same rows. A
// Fixture opens a database, migrates it and fills it with a ring of devices; each backend keeps
// one in a function-local static, so both benchmarks share its data and the fill happens before
// the timed loop. Argument 0 picks SQLite, other values PostgreSQL, which is skipped with an error
// when no server is configured.
constexpr int kDevices = 10'000;
constexpr int kNeighbourSteps[] = {1, 2, 97};
constexpr const char* kRawSelects[] = {
    "SELECT device_id, my_key, \"rank\" FROM topology_device_keys WHERE rule_name = ?",
    "SELECT claimer_device_id, claimed_key FROM topology_claims WHERE rule_name = ?",
    "SELECT device_a, device_b, upstream_device_id FROM topology_hierarchy_overrides WHERE rule_name = ?"};

// Spreads n over two bytes, so ids are distinct up to 65535: 9999 is 0x270F and gives 0x27, 0x0F.
// The fixed last byte keeps device(0) from being the nil UUID.
db::Uuid device(int n) {
  db::Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n >> 8);
  u.data[1] = static_cast<std::uint8_t>(n);
  u.data[15] = 1;
  return u;
}

// Members are destroyed in reverse order: store and db go before the directory holding the SQLite
// file, and io goes last.
struct Fixture {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database db{nullptr};
  std::shared_ptr<topology::SqlTopologyStore> store;

  // `url` none: an SQLite file of its own.
  explicit Fixture(std::optional<std::string> url) {
    if (!url) url = "sqlite:" + (dir.path / "bench.db").string();
    db::testing::run(io, [&]() -> db::awaitable<void> {
      db = co_await db::connect(*url, db::testing::quiet());
      // Has to precede the insert, which needs the migrated tables.
      co_await migration::run_pending(db);
      const db::Timestamp now = std::chrono::system_clock::now();
      db::Statement rule("INSERT INTO topology_rules (id, name, my_key_expression, enabled, created_at, updated_at) "
                         "VALUES (?, 'lldp', 'x', ?, ?, ?)");
      // Binds follow the order of the placeholders: id, enabled, then both timestamps. The name
      // and key expression are literals in the SQL.
      rule.bind(device(0)).bind(true).bind(now).bind(now);
      co_await db.execute(std::move(rule));
      store = topology::SqlTopologyStore::create(db);
      // A ring with a chord: every device claims three neighbours.
      for (int i = 0; i < kDevices; ++i) {
        std::vector<std::string> claims;
        // The modulo closes the ring: device 9999 claims k0, k1 and k96, all keys that some device
        // records as its own.
        for (int k : kNeighbourSteps) claims.push_back("k" + std::to_string((i + k) % kDevices));
        co_await store->record_device_topology("lldp", device(i), "k" + std::to_string(i), std::move(claims),
                                               static_cast<double>(i % 3));
      }
    });
  }
};

Fixture& sqlite_fixture() {
  static Fixture f(std::nullopt);
  return f;
}

// A fresh database on the harness's PostgreSQL server; none without one.
Fixture* postgres_fixture() {
  static std::unique_ptr<Fixture> f = []() -> std::unique_ptr<Fixture> {
    const char* admin = std::getenv("CORVANTIS_TEST_POSTGRES_URL");
    // An unset and an empty variable both give a null fixture, and the static keeps that result
    // for later calls.
    if (admin == nullptr || *admin == '\0') return nullptr;
    boost::asio::io_context io;
    return std::make_unique<Fixture>(db::testing::create_server_database(io, admin));
  }();
  return f.get();
}

Fixture* fixture(const benchmark::State& state) {
  if (state.range(0) == 0) return &sqlite_fixture();
  return postgres_fixture();
}

void BM_EdgesOfARule(benchmark::State& state) {
  auto* fp = fixture(state);
  if (fp == nullptr) {
    // SkipWithError does not leave the function, so the return is what prevents the null
    // dereference below.
    state.SkipWithError("no PostgreSQL server (run inside scripts/test-services)");
    return;
  }
  auto& f = *fp;
  std::size_t n = 0;
  for (auto _ : state) {
    db::testing::run(f.io, [&]() -> db::awaitable<void> { n = (co_await f.store->edges("lldp")).size(); });
  }
  state.counters["edges"] = static_cast<double>(n);
}

void BM_ThreeRawSelects(benchmark::State& state) {
  auto* fp = fixture(state);
  if (fp == nullptr) {
    state.SkipWithError("no PostgreSQL server (run inside scripts/test-services)");
    return;
  }
  auto& f = *fp;
  for (auto _ : state) {
    db::testing::run(f.io, [&]() -> db::awaitable<void> {
      // The SELECTs run one after another, so an iteration costs their sum.
      for (const char* sql : kRawSelects) {
        db::Statement s(sql);
        s.bind(std::string("lldp"));
        auto rows = co_await f.db.query(std::move(s));
        benchmark::DoNotOptimize(rows);
      }
    });
  }
}

// Argument 0: SQLite; 1: PostgreSQL. Wall time: the statements run on the database's threads.
BENCHMARK(BM_ThreeRawSelects)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EdgesOfARule)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace topology_bench
