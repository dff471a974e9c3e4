// Allow-list test per received datagram, and the configuration reader on a typical file.
#include <benchmark/benchmark.h>

#include "bootstrap/address.hpp"
#include "bootstrap/config.hpp"

namespace cb = corvantis::bootstrap;

namespace bootstrap_bench {

cb::AllowList sixteen_networks() {
  std::vector<std::string> entries;
  for (int i = 0; i < 12; ++i) entries.push_back("10." + std::to_string(i) + ".0.0/16");
  entries.insert(entries.end(), {"192.0.2.7", "2001:db8::/32", "fe80::/10", "::1"});
  return cb::parse_allowed_sources(entries);
}

void BM_SourceAllowedMiss(benchmark::State& state) {
  const auto list = sixteen_networks();
  // Lies in none of the 16 entries, so no match can end the test early.
  const auto sender = *cb::parse_ip_addr("203.0.113.9");
  for (auto _ : state) benchmark::DoNotOptimize(cb::is_source_allowed(list, sender));
}
BENCHMARK(BM_SourceAllowedMiss);

void BM_SourceAllowedMappedHit(benchmark::State& state) {
  const auto list = sixteen_networks();
  const auto sender = *cb::parse_ip_addr("::ffff:10.11.3.4");
  for (auto _ : state) benchmark::DoNotOptimize(cb::is_source_allowed(list, sender));
}
BENCHMARK(BM_SourceAllowedMappedHit);

void BM_ParseTypicalConfig(benchmark::State& state) {
  // The default database and the logs route refer to the two databases by name, so renaming one
  // means changing both places.
  const std::string text = R"(
[server]
addr = "0.0.0.0:8088"

[storage]
default_database = "main"
[[storage.databases]]
name = "main"
kind = "postgres"
host = "db1"
database = "corvantis"
username = "svc"
password = "secret"
[[storage.databases]]
name = "logs"
kind = "clickhouse"
host = "ch1"
[storage.routing]
logs = "logs"

[snmp_trap]
enabled = true
allowed_sources = ["10.0.0.0/8", "192.0.2.1"]

[concurrency]
metric_poll = 16
)";
  for (auto _ : state) {
    // Each pass parses afresh, so the time covers parsing and validation together.
    auto c = cb::Config::parse_toml(text);
    c.validate();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ParseTypicalConfig);

void BM_ConnectionUrl(benchmark::State& state) {
  cb::DatabaseConnConfig db;
  db.name = "main";
  db.kind = cb::DbKind::Postgres;
  db.host = "db1.example.net";
  db.port = 5432;
  db.database = "corvantis";
  db.username = "svc";
  // Holds @, : and /, which separate the parts of a URL and would be ambiguous there if left
  // unescaped.
  db.password = "p@ss:w/rd";
  for (auto _ : state) benchmark::DoNotOptimize(cb::connection_url(db));
}
BENCHMARK(BM_ConnectionUrl);

}  // namespace bootstrap_bench
