// Evaluations per second of typical alert-rule expressions, compiled once; the cost of a plain
// step; and how long a runaway rule over the largest values allowed runs before its limit.
#include <benchmark/benchmark.h>

#include "dsl/engines.hpp"

namespace rhai_bench {

using namespace corvantis;

// Row and Metric contain each other: a row maps field names to metrics, and a metric may hold a
// vector of rows. The early declaration lets Row name Metric before its definition.
struct Metric;
struct Row {
  std::string index;
  std::map<std::string, struct Metric> fields;
};
struct Metric {
  std::variant<std::int64_t, double, std::string, bool, std::vector<Row>> value;
};

// Builds one device's values so that the rules below come out true. Fields that `run` rules test
// are cpu at 93, a sysDescr containing C2960, and 48 interface rows in which rows 5, 10 and so on
// up to 45 have ifOperStatus 2.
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

// Engine, compiled rule and input values are made before the loop, so the timing covers filling a
// fresh scope and evaluating. The two values are pushed from constants, which keeps the input
// identical for each iteration.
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
// Nine of the 48 rows pass the filter, so the closure's cost over the whole table dominates and
// the final comparison is 9 > 0.
void BM_TableFilter48Rows(benchmark::State& s) {
  run(s, "metrics.interfaces.filter(|r| r.ifOperStatus != 1).len() > 0");
}
// The left side holds for the sample data, so && goes on to evaluate the right side too and both
// string searches are timed.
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
// Uses the same text as BM_TableFilter48Rows, so compiling and evaluating one rule can be compared
// directly.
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

// A million rounds of a `while` loop that counts down (the countdown sample script's loop) under
// the standard engine at a limit of five billion operations: what counting operations costs a
// plain step.
void BM_CountdownSample(benchmark::State& state) {
  rhai::Engine e;
  // The limit leaves 5,000 operations for each of the million rounds, so counting is active but
  // should not end the script.
  e.set_max_operations(5'000'000'000);
  auto ast = e.compile("let polls_left = 1_000_000; while polls_left > 0 { polls_left -= 1; } polls_left").value();
  for (auto _ : state) {
    rhai::Scope scope;
    auto r = e.eval_ast(ast, scope);
    if (!r || r->as_int() != 0) state.SkipWithError("the countdown did not reach 0");
    benchmark::DoNotOptimize(r);
  }
  // Items are loop rounds, not script runs: two iterations count as 2,000,000 items, which makes
  // the reported rate one of plain steps.
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_CountdownSample)->Unit(benchmark::kMillisecond);

// Runaway rules over the largest values the alert engine allows, each in a `loop` until the
// operation limit stops it: the time one such rule holds an evaluation worker.
rhai::Scope largest_values() {
  rhai::Scope scope;
  scope.push("s", rhai::Value(std::string(1'000'000, 'y')));
  // Built separately from `s` but with equal content, so `s == t` has no differing byte at which a
  // comparison could stop early.
  scope.push("t", rhai::Value(std::string(1'000'000, 'y')));
  scope.push("s100k", rhai::Value(std::string(100'000, 'y')));
  rhai::Array words;
  for (int i = 0; i < 10'000; ++i) {
    char w[16];
    // Zero padding gives words of equal length in ascending text order: 42 becomes w000000042. Ten
    // characters and the terminator fit the 16-byte buffer.
    std::snprintf(w, sizeof w, "w%09d", i);
    words.push_back(rhai::Value(w));
  }
  // This push must copy, because the next one moves the same array away.
  scope.push("words", rhai::Value(words));
  scope.push("words2", rhai::Value(std::move(words)));
  rhai::Map m;
  // Starting at 1,000,000 gives all 9,000 keys the same length, from key1000000 to key1008999.
  for (int i = 0; i < 9'000; ++i) m.emplace("key" + std::to_string(1'000'000 + i), rhai::Value(i));
  scope.push("m", rhai::Value(std::move(m)));
  return scope;
}

void runaway(benchmark::State& state, const char* text) {
  auto engine = dsl::build_alert_engine();
  auto ast = engine->engine().compile(text).value();
  for (auto _ : state) {
    // Some rules change their values, so each iteration gets a new scope, built while the clock is
    // stopped.
    state.PauseTiming();
    rhai::Scope scope = largest_values();
    state.ResumeTiming();
    auto r = engine->engine().eval_ast(ast, scope);
    // Both a normal result and a different error mean that the operation limit did not end the
    // rule. Testing `r` first ensures that error() is read only on failure.
    if (r || r.error().kind != rhai::ErrorKind::TooManyOperations) state.SkipWithError("the loop did not end at the limit");
    benchmark::DoNotOptimize(r);
  }
}

// The script's own `s` hides the one from the scope and is padded to 1,000,000 characters before
// the loop. Replacing y by y keeps that length, so the work per round stays the same.
void BM_RunawayReplace1MB(benchmark::State& s) {
  runaway(s, "let s = \"y\"; s.pad(1000000, \"y\"); loop { s.replace(\"y\", \"y\"); }");
}
void BM_RunawayReplace100kB(benchmark::State& s) { runaway(s, "loop { s100k.replace(\"y\", \"y\"); }"); }
void BM_RunawayToUpper1MB(benchmark::State& s) { runaway(s, "loop { s.to_upper(); }"); }
void BM_RunawayLen1MB(benchmark::State& s) { runaway(s, "loop { s.len(); }"); }
void BM_RunawayEqual1MB(benchmark::State& s) { runaway(s, "loop { s == t; }"); }
void BM_RunawayCopyOnWrite1MB(benchmark::State& s) { runaway(s, "loop { let c = s; c += \"y\"; }"); }
void BM_RunawayToString10kWords(benchmark::State& s) { runaway(s, "loop { words.to_string(); }"); }
void BM_RunawaySort10kWords(benchmark::State& s) { runaway(s, "loop { words.sort_desc(); }"); }
void BM_RunawayEqual10kWords(benchmark::State& s) { runaway(s, "loop { words == words2; }"); }
void BM_RunawayNativeMap10kWords(benchmark::State& s) { runaway(s, "loop { words.map(Fn(\"len\")); }"); }
// One pop and one push per round keep the array at 10,000 elements however long the loop runs.
void BM_RunawayPushPop10kWords(benchmark::State& s) { runaway(s, "loop { words.pop(); words.push(\"w\"); }"); }
void BM_RunawayKeys9kMap(benchmark::State& s) { runaway(s, "loop { m.keys(); }"); }
void BM_RunawayToString9kMap(benchmark::State& s) { runaway(s, "loop { m.to_string(); }"); }
BENCHMARK(BM_RunawayReplace1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayReplace100kB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayToUpper1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayLen1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayEqual1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayCopyOnWrite1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayToString10kWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawaySort10kWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayEqual10kWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayNativeMap10kWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayPushPop10kWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayKeys9kMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunawayToString9kMap)->Unit(benchmark::kMillisecond);

}  // namespace rhai_bench
