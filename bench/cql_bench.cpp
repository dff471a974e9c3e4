// Encoding of bound statements and decoding of row results: the per-request CPU cost of the
// Cassandra client.
#include <benchmark/benchmark.h>

#include "cql/protocol.hpp"

namespace cql_bench {

using namespace corvantis::cql;

void BM_QueryBodyWithInList(benchmark::State& state) {
  List ids;
  for (int i = 0; i < state.range(0); ++i) {
    // The cast keeps the low eight bits of i, so in the run of 1000 ids number 256 repeats number
    // 0. The encoded size does not suffer: an id is 16 bytes whatever its value.
    ids.items.emplace_back(boost::uuids::uuid{{static_cast<std::uint8_t>(i)}});
  }
  // The whole list is one bound value, because IN ? takes it through a single placeholder.
  const std::vector<Value> values{Value(std::move(ids)), Value("critical")};
  for (auto _ : state) {
    auto body = query_body("SELECT * FROM alerts WHERE id IN ? AND level = ?", values,
                           QueryOptions{Consistency::LocalOne, 500, {}});
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_QueryBodyWithInList)->Arg(1)->Arg(100)->Arg(1000);

// A metric-history page: rows of (uuid, text, timestamp, timestamp, text, text).
std::vector<std::uint8_t> rows_body(int rows) {
  Writer w;
  // Kind 2 announces a rows result. Flag 1 says that all columns share one keyspace and table,
  // written once below, so a column entry holds just its name and type. The 6 must match the
  // entries in columns and the values written per row, in the same order.
  w.int32(0x0002);
  w.int32(0x0001);
  w.int32(6);
  w.string("corvantis");
  w.string("device_metric_history");
  const std::pair<const char*, TypeId> columns[] = {
      {"device_id", TypeId::Uuid},          {"name", TypeId::Varchar},
      {"first_observed_at", TypeId::Timestamp}, {"last_observed_at", TypeId::Timestamp},
      {"value", TypeId::Varchar},           {"error", TypeId::Varchar}};
  for (const auto& [name, type] : columns) {
    w.string(name);
    w.int16(static_cast<std::uint16_t>(type));
  }
  w.int32(rows);
  for (int i = 0; i < rows; ++i) {
    w.value(Value(boost::uuids::uuid{{1, 2, 3}}));
    w.value(Value("ifHCInOctets.12"));
    w.value(Value(Timestamp(std::chrono::milliseconds(1'700'000'000'000 + i))));
    w.value(Value(Timestamp(std::chrono::milliseconds(1'700'000'060'000 + i))));
    w.value(Value(std::to_string(i * 1000)));
    // The error column stays null, so decoding meets a null cell in each row as well.
    w.value(Value());
  }
  return w.take();
}

void BM_DecodeRows(benchmark::State& state) {
  const auto body = rows_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = decode_result(body);
    benchmark::DoNotOptimize(&result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeRows)->Arg(100)->Arg(5000);

}  // namespace cql_bench
