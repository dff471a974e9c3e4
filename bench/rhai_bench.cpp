// Evaluations per second of typical alert-rule expressions, compiled once.
#include <benchmark/benchmark.h>

#include "dsl/engines.hpp"

namespace rhai_bench {

using namespace corvantis;

struct Metric;
struct Row {
  std::string index;
  std::map<std::string, struct Metric> fields;
};
struct Metric {
  std::variant<std::int64_t, double, std::string, bool, std::vector<Row>> value;
};

rhai::Value device_metrics() {
  std::vector<Row> rows;
  for (int i = 1; i <= 48; ++i) {
    Row r;
    r.index = std::to_string(i);
    r.fields["ifDescr"] = Metric{std::string("GigabitEthernet0/") + std::to_string(i)};
    r.fields["ifOperStatus"] = Metric{std::int64_t{i % 5 == 0 ? 2 : 1}};
    r.fields["ifInErrors"] = Metric{std::int64_t{i * 3}};
    rows.push_back(std::move(r));
  }
  std::map<std::string, Metric> m;
  m["cpu"] = Metric{std::int64_t{93}};
  m["sysDescr"] = Metric{std::string("Cisco IOS Software, C2960 Software")};
  m["interfaces"] = Metric{std::move(rows)};
  return dsl::metrics_map(m);
}

void run(benchmark::State& state, const char* text) {
  auto engine = dsl::build_alert_engine();
  auto ast = engine->compile(text).value();
  const rhai::Value metrics = device_metrics();
  const rhai::Value facts = dsl::facts_map("10.0.0.1", true, true);
  for (auto _ : state) {
    rhai::Scope scope;
    scope.push("facts", facts);
    scope.push("metrics", metrics);
    auto r = engine->engine().eval_ast(ast, scope);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SimpleComparison(benchmark::State& s) { run(s, "metrics.cpu > 90"); }
void BM_TableFilter48Rows(benchmark::State& s) {
  run(s, "metrics.interfaces.filter(|r| r.ifOperStatus != 1).len() > 0");
}
void BM_StringMatch(benchmark::State& s) {
  run(s, "metrics.sysDescr.contains(\"C2960\") && facts.ip.starts_with(\"10.\")");
}
// The same simple rule through the engine's text cache, as the evaluators call it.
void BM_SimpleComparisonByText(benchmark::State& state) {
  auto engine = dsl::build_alert_engine();
  const rhai::Value metrics = device_metrics();
  for (auto _ : state) {
    rhai::Scope scope;
    scope.push("metrics", metrics);
    auto r = dsl::eval_expression_bool(*engine, scope, "metrics.cpu > 90");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_CompileRule(benchmark::State& state) {
  auto engine = dsl::build_alert_engine();
  for (auto _ : state) {
    auto r = engine->engine().compile("metrics.interfaces.filter(|r| r.ifOperStatus != 1).len() > 0");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_SimpleComparison);
BENCHMARK(BM_TableFilter48Rows);
BENCHMARK(BM_StringMatch);
BENCHMARK(BM_SimpleComparisonByText);
BENCHMARK(BM_CompileRule);

}  // namespace rhai_bench
