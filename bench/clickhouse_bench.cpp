// Encoding one stored log line as a RowBinary row: done once per log entry by the persister.
#include <benchmark/benchmark.h>

#include "clickhouse/log_store.hpp"

namespace clickhouse_bench {

void BM_EncodeLogRow(benchmark::State& state) {
  corvantis::logging::LogEntry e;
  e.timestamp = std::chrono::system_clock::now();
  e.level = "INFO";
  e.target = "corvantis_snmp::poller";
  e.message = "metric poll finished";
  e.fields = {{"device_id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
              {"duration_ms", "183"},
              {"ip", "10.20.30.40"},
              {"metrics", "42"}};
  for (auto _ : state) {
    auto row = corvantis::clickhouse::encode_log_row(e);
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(BM_EncodeLogRow);

}  // namespace clickhouse_bench
