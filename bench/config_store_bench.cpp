// Subnet expansion of the largest allowed block, and the per-cycle path of a settings document:
// parsing the stored text and reading the record from it.
#include <benchmark/benchmark.h>

#include "config_store/settings_documents.hpp"
#include "config_store/subnet.hpp"

namespace config_store_bench {

using namespace corvantis::config_store;

void BM_ExpandSlash16(benchmark::State& state) {
  for (auto _ : state) {
    auto r = expand_subnet("10.20.0.0", "255.255.0.0");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 65534);
}
BENCHMARK(BM_ExpandSlash16);

void BM_SubnetContains(benchmark::State& state) {
  const Ipv4 address = *parse_ipv4_strict("10.20.30.40");
  for (auto _ : state) {
    auto r = subnet_contains(address, "10.20.0.0", "255.255.0.0");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SubnetContains);

void BM_ReadStoredPollIntervals(benchmark::State& state) {
  const std::string stored = corvantis::json::write(document_to_value(PollIntervalsConfig{}));
  for (auto _ : state) {
    auto v = corvantis::json::parse(stored);
    auto doc = document_from_value<PollIntervalsConfig>(*v);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ReadStoredPollIntervals);

}  // namespace config_store_bench
