// What discovery and SNMP poll jobs pay to find the subnet of a candidate address: listing
// every configuration afresh (four queries, no cache, SNMPv3 passphrases opened) and taking
// the first subnet that contains the address; and what one save of a configuration costs.
// SQLite file database; 10 and 100 configurations of 4 subnets each.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "config_store/discovery_config.hpp"
#include "config_store/subnet.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace discovery_config_bench {

using namespace corvantis;
using config_store::DiscoveryConfig;
using db::testing::run;

secret::CipherHandle bench_key() {
  std::array<unsigned char, 32> k{};
  k.fill(7);
  return std::make_shared<const secret::Cipher>(k);
}

DiscoveryConfig config(int i) {
  DiscoveryConfig c;
  c.name = "site-" + std::to_string(i);
  c.schedule = PeriodicSchedule{3600};
  for (int s = 0; s < 4; ++s) {
    config_store::SubnetSpec sub;
    sub.ip = "10." + std::to_string(i % 250) + "." + std::to_string(s * 16) + ".0";
    sub.mask = "255.255.240.0";
    SnmpV3Credentials v3;
    v3.user = "monitor";
    v3.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "auth-passphrase"};
    v3.priv_ = SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "priv-passphrase"};
    SnmpCommunity community;
    community.community = "public";
    sub.credentials = {community, v3};
    sub.oids.emplace("sysName", std::string("1.3.6.1.2.1.1.5.0"));
    sub.oids.emplace("sysLocation", std::string("1.3.6.1.2.1.1.6.0"));
    sub.oids.emplace("ifTable", config_store::DiscoveryOidDetailed{
                                    "1.3.6.1.2.1.2.2.1", std::map<std::string, std::string>{{"ifDescr", "2"}}});
    sub.labels = {{"site", c.name}, {"role", "access"}};
    c.subnets.push_back(std::move(sub));
  }
  return c;
}

struct Fixture {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::Database db{nullptr};
  std::shared_ptr<config_store::SqlDiscoveryConfigStore> store;

  explicit Fixture(int configs) {
    db::PoolOptions options;
    options.log_statements = false;
    db = run(io, [&]() -> db::awaitable<db::Database> {
      auto d = co_await db::connect("sqlite:" + (tmp.path / "bench.db").string(), options);
      co_await migration::run_pending(d);
      co_return d;
    });
    store = config_store::SqlDiscoveryConfigStore::create(db, bench_key());
    for (int i = 0; i < configs; ++i) {
      const auto c = config(i);
      run(io, [&]() { return store->save(c); });
    }
  }
};

void BM_ListThenFindSubnetSqlite(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  // Inside the last configuration's last subnet, so every subnet before it is tested.
  const int last = static_cast<int>(state.range(0)) - 1;
  const std::string address = "10." + std::to_string(last % 250) + ".48.9";
  for (auto _ : state) {
    auto list = run(f.io, [&]() { return f.store->list(); });
    auto found = config_store::find_subnet_spec(list, address);
    if (!found) state.SkipWithError("no subnet found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListThenFindSubnetSqlite)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_SaveSqlite(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const auto c = config(0);
  for (auto _ : state) run(f.io, [&]() { return f.store->save(c); });
}
BENCHMARK(BM_SaveSqlite)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace discovery_config_bench
