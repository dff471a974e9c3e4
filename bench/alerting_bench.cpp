// One device's alert rules after a metric poll (20 metrics, 10 single rules, one row rule over
// a 24-row table), in the steady state: every active alert already written, so each evaluation
// goes through the profile rule evaluation (scope values, missing-metric checks, messages), the
// condition state and a transition that writes nothing. Beside it, the bare compiled
// evaluation of the same expressions. Items are rule evaluations (10 + 24 per job).
//
// The group-alert sweep: one tick over 10,000 active alerts on SQLite whose suppression is
// already what the rules say (nothing to write), beside listing the same alerts from the store.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "alerting/device_reader.hpp"
#include "alerting/group_sweep.hpp"
#include "alerting/job.hpp"
#include "alerting/group_test_support.hpp"
#include "alerting/rules.hpp"
#include "config_store/maintenance_windows.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "profiles/fingerprint.hpp"
#include "profiles/profile_set.hpp"
#include "queue/payloads.hpp"
#include "dsl/engines.hpp"
#include "migration/migrator.hpp"

namespace alerting_bench {

using namespace corvantis;
using alerting::Alert;
using alerting::TimePoint;
using alerting::Uuid;

struct Metric;
struct Row {
  std::string index;
  std::map<std::string, struct Metric> fields;
};
struct Metric {
  std::variant<std::int64_t, double, std::string, bool, std::vector<Row>> value;
};

constexpr int kRows = 24;

rhai::Value polled_metrics() {
  std::map<std::string, Metric> m;
  for (int i = 0; i < 20; ++i) {
    m["m" + std::to_string(i)] = i % 2 ? Metric{std::int64_t{i * 10}} : Metric{i * 10.5};
  }
  std::vector<Row> rows;
  for (int i = 1; i <= kRows; ++i) {
    Row r;
    r.index = std::to_string(i);
    r.fields["ifInErrors"] = Metric{std::int64_t{i % 4 == 0 ? 50 : 0}};
    r.fields["ifOperStatus"] = Metric{std::int64_t{1}};
    rows.push_back(std::move(r));
  }
  m["interfaces"] = Metric{std::move(rows)};
  return dsl::metrics_map(m);
}

// Half of the single rules hold (their alerts stay active), half do not.
std::vector<std::string> single_rules() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) out.push_back("metrics.m" + std::to_string(i) + (i % 2 ? " > 40" : " > 1000"));
  return out;
}
constexpr const char* kRowRule = "row.ifInErrors > 5 && row.ifOperStatus == 1";

// A store that answers at once: the steady state writes nothing, so only the first job's
// activations reach it.
class NullStore final : public alerts::AlertStore {
 public:
  alerts::awaitable<void> upsert_alert(Alert) override { co_return; }
  alerts::awaitable<void> set_suppressed_by(Uuid, std::optional<Uuid>) override { co_return; }
  alerts::awaitable<void> acknowledge_alert(Uuid, std::optional<std::string>, std::optional<TimePoint>) override {
    co_return;
  }
  alerts::awaitable<void> snooze_alert(Uuid, std::optional<TimePoint>, std::optional<std::string>) override {
    co_return;
  }
  alerts::awaitable<std::optional<Alert>> find_recent_manual_close(Uuid, std::string, std::optional<std::string>,
                                                                   TimePoint) override {
    co_return std::nullopt;
  }
  alerts::awaitable<alerts::AlertPage> query_alerts(alerts::AlertQuery) override { co_return alerts::AlertPage{}; }
  alerts::awaitable<std::optional<Alert>> get_alert(Uuid) override { co_return std::nullopt; }
  alerts::awaitable<std::uint64_t> purge_cleared_alerts(TimePoint) override { co_return 0; }
  alerts::awaitable<void> delete_alert(Uuid) override { co_return; }
  alerts::awaitable<alerts::AlertComment> add_alert_comment(Uuid, std::string, std::string,
                                                            std::vector<alerts::NewAttachment>) override {
    co_return alerts::AlertComment{};
  }
  alerts::awaitable<std::vector<alerts::AlertComment>> list_alert_comments(Uuid) override {
    co_return std::vector<alerts::AlertComment>();
  }
  alerts::awaitable<std::optional<alerts::AlertAttachmentFile>> get_comment_attachment(Uuid) override {
    co_return std::nullopt;
  }
  alerts::awaitable<alerts::ActiveAlertCounts> devices_with_active_alerts(std::vector<Uuid>) override {
    co_return alerts::ActiveAlertCounts();
  }
  alerts::awaitable<std::uint64_t> delete_device_alerts(Uuid) override { co_return 0; }
  alerts::awaitable<bool> write_evaluated_alert(Alert) override { co_return true; }
  alerts::awaitable<bool> write_repeat(Alert, std::uint32_t) override { co_return true; }
};

struct Compiled {
  dsl::EngineHandle engine = dsl::build_alert_engine();
  std::vector<rhai::Ast> singles;
  rhai::Ast row_rule;
  rhai::Value facts = dsl::facts_map("10.0.0.1", true, true);
  rhai::Value metrics = polled_metrics();
  Compiled() {
    for (const auto& text : single_rules()) singles.push_back(engine->compile(text).value());
    row_rule = engine->compile(kRowRule).value();
  }
  bool eval(const rhai::Ast& ast, const rhai::Value* row) const {
    rhai::Scope scope;
    scope.push("facts", facts);
    scope.push("metrics", metrics);
    if (row) scope.push("row", *row);
    auto r = engine->engine().eval_ast(ast, scope);
    return r && r->is(rhai::Kind::Bool) && r->as_bool();
  }
  const rhai::Array& rows() const { return metrics.as_map().at("interfaces").as_array(); }
};

void BM_BareEvaluation(benchmark::State& state) {
  Compiled c;
  for (auto _ : state) {
    int held = 0;
    for (const auto& ast : c.singles) held += c.eval(ast, nullptr);
    for (const auto& row : c.rows()) held += c.eval(c.row_rule, &row);
    benchmark::DoNotOptimize(held);
  }
  state.SetItemsProcessed(state.iterations() * (10 + kRows));
}

// The profile's rules as the job holds them: the same expressions, with messages.
std::vector<profiles::AlertRule> profile_rules() {
  std::vector<profiles::AlertRule> out;
  int i = 0;
  for (const auto& text : single_rules()) {
    profiles::AlertRule r;
    r.name = "rule" + std::to_string(i++);
    r.level = "warning";
    r.expression = text;
    r.message = "value is high on {facts.ip}";
    out.push_back(std::move(r));
  }
  profiles::AlertRule rows;
  rows.name = "if.errors";
  rows.level = "critical";
  rows.row_metric = "interfaces";
  rows.expression = kRowRule;
  rows.message = "errors on {row.index}: {row.ifInErrors}";
  out.push_back(std::move(rows));
  return out;
}

// The same metrics in the store's value type.
alerting::MetricValues polled_values() {
  alerting::MetricValues m;
  for (int i = 0; i < 20; ++i) {
    m["m" + std::to_string(i)] = i % 2 ? MetricValue(std::int64_t{i * 10}) : MetricValue(i * 10.5);
  }
  MetricValue::Table rows;
  for (int i = 1; i <= kRows; ++i) {
    MetricTableRow r;
    r.index = std::to_string(i);
    r.fields["ifInErrors"] = MetricValue(std::int64_t{i % 4 == 0 ? 50 : 0});
    r.fields["ifOperStatus"] = MetricValue(std::int64_t{1});
    rows.push_back(std::move(r));
  }
  m["interfaces"] = MetricValue(std::move(rows));
  return m;
}

void BM_JobPath(benchmark::State& bench) {
  Compiled c;
  auto state = std::make_shared<alerting::AlertStateStore>();
  alerting::TransitionContext t;
  t.alerts = std::make_shared<NullStore>();
  t.correlator = std::make_shared<alerting::NoGroupCorrelation>();
  t.fan_out = alerting::no_fan_out();
  t.write_cache = std::make_shared<alerting::AlertWriteCache>();
  t.state = state;
  boost::asio::io_context io;
  const TimePoint now = std::chrono::system_clock::now();
  const auto rules = profile_rules();
  const auto values = polled_values();
  alerting::DeviceEvaluation job;
  job.device.ip = "10.0.0.1";
  job.device.profile = "edge";
  job.device.ping_ok = true;
  job.device.snmp_ok = true;
  job.has_profile = true;
  job.now = now;
  alerting::RuleFailureLog failures;
  auto run = [&] {
    boost::asio::co_spawn(io, alerting::evaluate_profile_rules(t, *state, job, *c.engine, rules, values, failures),
                          boost::asio::detached);
    io.restart();
    io.run();
  };
  run();  // activations and their first writes
  for (auto _ : bench) run();
  bench.SetItemsProcessed(bench.iterations() * (10 + kRows));
}

// Whole `alert_eval` jobs as the agent binds them, one after another, on an SQLite file opened
// as the agent opens it: the device read, its current metrics (20 + the 24-row table, stored by
// a poll), the maintenance windows, then the same rules as above in the steady state. Jobs/s
// beside the headline need of 667/s (10,000 devices, one evaluation per 15 s).
void BM_WholeJobSqliteFile(benchmark::State& bench) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  Compiled c;
  auto state = std::make_shared<alerting::AlertStateStore>();
  alerting::AlertEvalContext context;
  context.transition.alerts = std::make_shared<NullStore>();
  context.transition.correlator = std::make_shared<alerting::NoGroupCorrelation>();
  context.transition.fan_out = alerting::no_fan_out();
  context.transition.write_cache = std::make_shared<alerting::AlertWriteCache>();
  context.transition.state = state;
  context.state = state;
  Uuid device{};
  db::testing::run(io, [&]() -> db::awaitable<void> {
    db::PoolOptions options;
    options.log_statements = false;
    auto database = co_await db::connect_sqlite(db::sqlite_file_options((tmp.path / "bench.db").string()), options);
    co_await db::sqlite_after_connect(database);
    co_await migration::run_pending(database);
    auto metrics = devices::SqlMetricStore::create(database);
    auto devices = std::make_shared<devices::SqlDeviceStore>(database, metrics, nullptr);
    device = (co_await devices->register_ip("10.0.0.1")).device_id;
    profiles::ProfileFile profile;
    profile.profile.name = "edge";
    profile.alerts = profile_rules();
    profile.profile_version = profiles::profile_fingerprint(profile);
    co_await devices->apply_profile(device, "edge", profile.profile_version);
    devices::OutcomeMap poll;
    for (auto& [name, value] : polled_values()) poll.emplace(name, value);
    co_await metrics->record_poll(device, std::move(poll));
    context.maintenance_windows = config_store::SqlMaintenanceWindowStore::create(database);
    auto set = profiles::build_profile_set({profile});
    context.read_device = alerting::make_device_reader(
        devices, metrics, set,
        [engine = c.engine, failures = std::make_shared<alerting::RuleFailureLog>()](
            profiles::ProfileHandle p, std::map<std::string, MetricValue> values) {
          return alerting::profile_rule_evaluator(engine, std::move(p),
                                                  std::make_shared<const alerting::MetricValues>(std::move(values)),
                                                  failures);
        });
  });
  queue::Job job;
  job.queue = QueueKind::AlertEval;
  job.payload = queue::write_payload(queue::AlertEvalPayload{device});
  auto run = [&] { db::testing::run(io, [&]() -> db::awaitable<void> { co_await alerting::run_alert_eval_job(context, job); }); };
  run();  // activations and their first writes
  for (auto _ : bench) run();
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["need_per_s"] = 667;
}

BENCHMARK(BM_BareEvaluation);
BENCHMARK(BM_JobPath);
BENCHMARK(BM_WholeJobSqliteFile)->UseRealTime();

// 10,000 devices in a tree (device i hangs below device i / 10), each with one active "down"
// alert first seen after its upstream's, and one group rule making an upstream "down" the cause
// of a downstream one; after the first tick every alert below the root is suppressed by its
// upstream's alert. Topology rules and edges are held in memory, so a tick is the listing, the
// snapshot and the cause search.
constexpr int kSweepDevices = 10'000;

Uuid sweep_device(int n) {
  Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n >> 8);
  u.data[1] = static_cast<std::uint8_t>(n);
  u.data[15] = 7;
  return u;
}

struct SweepFixture {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  std::shared_ptr<alerts::SqlAlertStore> store;
  alerting::SweepContext context;

  SweepFixture() {
    auto topology_rules = std::make_shared<alerting::testing::MemoryTopologyRules>();
    topology_rules->rules.push_back(alerting::testing::topology_rule("lldp"));
    auto topology = std::make_shared<alerting::testing::MemoryTopology>();
    auto& edges = topology->edges_by_rule["lldp"];
    for (int i = 1; i < kSweepDevices; ++i)
      edges.push_back(alerting::testing::edge(sweep_device(i / 10), sweep_device(i), sweep_device(i / 10)));
    auto group_rules = std::make_shared<alerting::testing::MemoryGroupRules>();
    group_rules->rules.push_back(alerting::testing::group_rule("name == \"down\"", "name == \"down\""));
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto db = co_await db::connect("sqlite:" + (dir.path / "sweep.db").string(), db::testing::quiet());
      co_await migration::run_pending(db);
      store = alerts::SqlAlertStore::create(db);
      const auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
      for (int i = 0; i < kSweepDevices; ++i) {
        Alert a;
        a.id = sweep_device(i);
        a.id.data[14] = 1;
        a.device_id = sweep_device(i);
        a.device_ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        a.name = "down";
        a.level = alerts::AlertLevel::Critical;
        a.message = "device does not answer";
        a.first_seen = start + std::chrono::seconds(i);
        a.last_seen = a.first_seen;
        co_await store->upsert_alert(a);
      }
    });
    context.correlator = std::make_shared<alerting::SnapshotCorrelator>(topology_rules, topology, group_rules, store);
    context.alerts = store;
    context.fan_out = alerting::no_fan_out();
    std::uint64_t first = 0;
    db::testing::run(io, [&]() -> db::awaitable<void> { first = co_await alerting::group_alert_sweep_tick(context); });
    if (first != kSweepDevices - 1) throw Error("the first sweep tick suppressed " + std::to_string(first));
  }
};

SweepFixture& sweep_fixture() {
  static SweepFixture f;
  return f;
}

void BM_SweepTickUnchanged10k(benchmark::State& state) {
  auto& f = sweep_fixture();
  std::uint64_t updated = 0;
  for (auto _ : state)
    db::testing::run(f.io, [&]() -> db::awaitable<void> { updated += co_await alerting::group_alert_sweep_tick(f.context); });
  if (updated != 0) state.SkipWithError("an unchanged tick wrote suppression changes");
  state.SetItemsProcessed(state.iterations() * kSweepDevices);
}

void BM_ListActiveAlerts10k(benchmark::State& state) {
  auto& f = sweep_fixture();
  std::size_t listed = 0;
  for (auto _ : state)
    db::testing::run(f.io, [&]() -> db::awaitable<void> {
      listed = (co_await alerting::list_active_alerts(*f.store, std::nullopt)).size();
    });
  if (listed != kSweepDevices) state.SkipWithError("not every alert listed");
  state.SetItemsProcessed(state.iterations() * kSweepDevices);
}

BENCHMARK(BM_ListActiveAlerts10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepTickUnchanged10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace alerting_bench
