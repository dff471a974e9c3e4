// What device profiles cost where they run most: an alert condition through the whole alert
// path (cached compile, scope from values built once per poll) beside the bare interpreter on
// a precompiled script; a profile lookup by name and a profile selection against sets of 1, 100
// and 1000 profiles (the first profile matching, and the last); and an unchanged reload of
// 100 profiles with 50 metrics each on SQLite (list, fingerprints, compare).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include "db/test_support.hpp"
#include "dsl/evaluators.hpp"
#include "migration/migrator.hpp"
#include "profiles/fingerprint.hpp"
#include "profiles/profile_set.hpp"
#include "profiles/reload.hpp"
#include "profiles/store.hpp"

namespace profiles_bench {

using namespace corvantis;

// Metric and Row refer to each other: a metric can hold a table of rows, and each row holds
// metrics by field name. The forward declaration is enough because std::vector accepts an
// incomplete element type as long as Row is complete before the vector is used.
struct Row;
struct Metric {
  std::variant<std::int64_t, double, std::string, bool, std::vector<Row>> value;
};
struct Row {
  std::string index;
  std::map<std::string, Metric> fields;
};
using Metrics = std::map<std::string, Metric>;

// Gives 23 entries: three that expressions can name, plus m0 to m19 as bulk. The benchmarks depend
// on two values: cpu is 95, so "metrics.cpu > 90" holds, and sys_descr contains "Cisco" but not
// "Juniper", which decides the profile that matches in make_set.
Metrics device_metrics() {
  Metrics m;
  m["cpu"] = Metric{std::int64_t{95}};
  m["mem"] = Metric{71.5};
  m["sys_descr"] = Metric{std::string("Cisco IOS Software, C2960")};
  for (int i = 0; i < 20; ++i) m["m" + std::to_string(i)] = Metric{std::int64_t{i}};
  return m;
}

void BM_AlertPath(benchmark::State& state) {
  auto engine = dsl::build_alert_engine();
  const auto facts = dsl::facts_map("10.0.0.1", true, true);
  const auto metrics = dsl::metrics_map(device_metrics());
  for (auto _ : state) {
    // The expression goes in as text on every iteration, so finding its compiled form is part of
    // the timed work; the facts and metrics were converted once, before the loop.
    auto r = dsl::eval_alert_expression(*engine, "metrics.cpu > 90", facts, metrics, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlertPath);

void BM_BareInterpreter(benchmark::State& state) {
  auto engine = dsl::build_alert_engine();
  const auto ast = engine->engine().compile("metrics.cpu > 90").value();
  const auto facts = dsl::facts_map("10.0.0.1", true, true);
  const auto metrics = dsl::metrics_map(device_metrics());
  for (auto _ : state) {
    // A new scope per iteration starts each evaluation with just these two variables and keeps the
    // cost of filling it in the figure. Only the compile stays outside the loop.
    rhai::Scope scope;
    scope.push("facts", facts);
    scope.push("metrics", metrics);
    auto r = engine->engine().eval_ast(ast, scope);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInterpreter);

profiles::ProfileFile profile(std::string name, std::int32_t priority, std::string expression, int metrics = 5) {
  profiles::ProfileFile p;
  p.profile.name = std::move(name);
  p.profile.priority = priority;
  p.match.expression = std::move(expression);
  for (int i = 0; i < metrics; ++i) p.metrics.poll["metric_" + std::to_string(i)] = "1.3.6.1.2.1.1." + std::to_string(i);
  // The fingerprint is taken last because it is computed from the whole profile; a field set after
  // this line would not be reflected in profile_version.
  p.profile_version = profiles::profile_fingerprint(p);
  return p;
}

// n profiles; the highest-priority one matches when `first`, otherwise only the lowest.
profiles::ProfileSetHandle make_set(int n, bool first) {
  std::vector<profiles::ProfileFile> list;
  for (int i = 0; i < n; ++i) {
    // Priority equals i, so for n = 100 the top profile is number 99 and the bottom one number 0.
    // With n = 1 the single profile is both, and the first-match and last-match benchmarks measure
    // the same set.
    const bool top = i == n - 1, bottom = i == 0;
    const bool matches = first ? top : bottom;
    list.push_back(profile("profile-" + std::to_string(i), i,
                           matches ? "metrics.sys_descr.contains(\"Cisco\")" : "metrics.sys_descr.contains(\"Juniper\")"));
  }
  return profiles::build_profile_set(std::move(list));
}

void BM_Get(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto set = make_set(n, true);
  // Picks a name from the middle that exists for every size: profile-0 of 1, profile-50 of 100,
  // profile-500 of 1000.
  const std::string name = "profile-" + std::to_string(n / 2);
  for (auto _ : state) benchmark::DoNotOptimize(set->get(name));
}
BENCHMARK(BM_Get)->Arg(1)->Arg(100)->Arg(1000);

void BM_SelectFirstMatch(benchmark::State& state) {
  auto set = make_set(static_cast<int>(state.range(0)), true);
  const auto facts = dsl::facts_map("10.0.0.1", true, true);
  const auto metrics = dsl::metrics_map(device_metrics());
  for (auto _ : state) benchmark::DoNotOptimize(set->select(facts, metrics));
}
BENCHMARK(BM_SelectFirstMatch)->Arg(1)->Arg(100)->Arg(1000);

void BM_SelectLastMatch(benchmark::State& state) {
  // Only profile-0, the lowest priority, matches here, so with 1000 profiles 999 others have
  // expressions that are false for this device.
  auto set = make_set(static_cast<int>(state.range(0)), false);
  const auto facts = dsl::facts_map("10.0.0.1", true, true);
  const auto metrics = dsl::metrics_map(device_metrics());
  for (auto _ : state) benchmark::DoNotOptimize(set->select(facts, metrics));
}
BENCHMARK(BM_SelectLastMatch)->Arg(1)->Arg(100)->Arg(1000);

// Stores nothing and answers nullopt for every job, so no queue write enters the reload figure.
struct NoQueue final : queue::QueueProducer {
  db::awaitable<std::optional<std::int64_t>> enqueue(QueueKind, json::Value, std::optional<std::string>) override {
    co_return std::nullopt;
  }
};

void BM_UnchangedReload(benchmark::State& state) {
  boost::asio::io_context io;
  // Locals are destroyed in reverse order, so the database goes before the directory holding its
  // file, and the io_context outlives both.
  db::testing::TempDir tmp;
  auto database = db::testing::run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await db::connect("sqlite:" + (tmp.path / "bench.db").string(), db::testing::quiet(2));
    co_await migration::run_pending(d);
    co_return d;
  });
  profiles::SqlProfileStore store(database);
  for (int i = 0; i < 100; ++i) {
    // Priorities cycle through 0 to 6, so many profiles tie; 100 profiles with 50 metrics make
    // 5000 metrics to read back on each reload.
    auto p = profile("profile-" + std::to_string(i), i % 7, "facts.ip != \"\"", 50);
    db::testing::run(io, [&]() -> db::awaitable<void> { co_await store.save(p); });
  }
  // The set is built from what the store lists, not from the profiles in memory, so the reload
  // compares like with like and finds no change.
  auto set = profiles::build_profile_set(db::testing::run(io, [&] { return store.list(); }));
  NoQueue queue;
  profiles::DeviceAddressLister devices = []() -> db::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  for (auto _ : state) {
    const bool replaced = db::testing::run(io, [&] { return profiles::reload_profiles_now(store, *set, devices, queue); });
    // A replaced set would mean the loop timed a changed reload, so the run is reported as an
    // error instead of a figure.
    if (replaced) state.SkipWithError("an unchanged store replaced the set");
  }
}
BENCHMARK(BM_UnchangedReload)->Unit(benchmark::kMillisecond);

}  // namespace profiles_bench
