#include "alerting/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "db/test_support.hpp"
#include "dsl/evaluators.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"

namespace corvantis::alerting {
namespace rules_test {

using std::chrono::seconds;

const Uuid kDev = boost::uuids::string_generator()(std::string("aaaaaaaa-0000-4000-8000-000000000002"));
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));

profiles::AlertRule rule(std::string name, std::string expression) {
  profiles::AlertRule r;
  r.name = std::move(name);
  r.level = "critical";
  r.expression = std::move(expression);
  r.message = "cpu {metrics.cpu} on {facts.ip}";
  return r;
}

MetricTableRow row(std::string index, std::int64_t errors, std::string descr) {
  MetricTableRow r;
  r.index = std::move(index);
  r.fields["errors"] = MetricValue(errors);
  r.fields["descr"] = MetricValue(std::move(descr));
  return r;
}

class ProfileRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      auto database = co_await migration::testing::connect_migrated_sqlite(tmp_.path / "t.db");
      store_ = alerts::SqlAlertStore::create(database);
    });
    c_.alerts = store_;
    c_.correlator = std::make_shared<NoGroupCorrelation>();
    c_.write_cache = std::make_shared<AlertWriteCache>();
    c_.state = state_;
    c_.fan_out = [this](Notification n) -> awaitable<void> {
      sent_.push_back(std::move(n));
      co_return;
    };
  }

  // One job's rule step at kT0 + `at` seconds.
  void run(const std::vector<profiles::AlertRule>& rules, const MetricValues& values, int at) {
    DeviceEvaluation job;
    job.device.id = kDev;
    job.device.ip = "10.0.0.9";
    job.device.profile = "edge";
    job.device.ping_ok = true;
    job.has_profile = true;
    job.now = kT0 + seconds(at);
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      co_await evaluate_profile_rules(c_, *state_, job, *engine_, rules, values, *failures_);
    });
  }

  // "name/row_key" of the active alerts, sorted.
  std::vector<std::string> active() const {
    std::vector<std::string> out;
    for (const auto& a : state_->active_for_device(kDev)) out.push_back(a.name + "/" + a.row_key.value_or("-"));
    std::ranges::sort(out);
    return out;
  }

  std::optional<Alert> stored(const std::string& name, std::optional<std::string> row_key) {
    std::optional<Alert> found;
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      alerts::AlertQuery q;
      q.limit = 500;
      auto page = co_await store_->query_alerts(q);
      for (auto& a : page.items)
        if (a.name == name && a.row_key == row_key) found = co_await store_->get_alert(a.id);
    });
    return found;
  }

  boost::asio::io_context io_;
  db::testing::TempDir tmp_;
  alerts::AlertStoreHandle store_;
  dsl::EngineHandle engine_ = dsl::build_alert_engine();
  std::shared_ptr<AlertStateStore> state_ = std::make_shared<AlertStateStore>();
  TransitionContext c_;
  std::vector<Notification> sent_;
  // The failure log's clock, moved by the tests.
  RuleFailureLog::Clock::time_point clock_ = RuleFailureLog::Clock::now();
  std::shared_ptr<RuleFailureLog> failures_ =
      std::make_shared<RuleFailureLog>(std::chrono::minutes(10), [this] { return clock_; });
};

// One rule observed twice: first with `before` (which activates it), then with `after`.
TEST_F(ProfileRulesTest, SingleRuleConditionsAndTheirClears) {
  struct Case {
    const char* what;
    const char* expression;
    std::optional<std::string> deactivation;
    MetricValues after;
    bool still_active;
    std::optional<AutoClearReason> reason;
  };
  const MetricValues high{{"cpu", MetricValue(95.0)}, {"mem", MetricValue(std::int64_t{5})}};
  const std::vector<Case> cases = {
      {"below the threshold clears", "metrics.cpu > 90", std::nullopt,
       {{"cpu", MetricValue(50.0)}, {"mem", MetricValue(std::int64_t{5})}}, false, std::nullopt},
      {"above stays", "metrics.cpu > 90", std::nullopt, high, true, std::nullopt},
      {"deactivation holds the clear back", "metrics.cpu > 90", std::string("metrics.cpu < 80"),
       {{"cpu", MetricValue(85.0)}, {"mem", MetricValue(std::int64_t{5})}}, true, std::nullopt},
      {"deactivation clears", "metrics.cpu > 90", std::string("metrics.cpu < 80"),
       {{"cpu", MetricValue(70.0)}, {"mem", MetricValue(std::int64_t{5})}}, false, std::nullopt},
      // Without the missing-metric check the second operand would keep it active.
      {"a missing metric clears unevaluated", "metrics.cpu > 90 || metrics.mem > 0", std::nullopt,
       {{"mem", MetricValue(std::int64_t{5})}}, false, AutoClearReason::RowMissing},
      {"a missing metric of the deactivation clears", "metrics.mem > 0", std::string("metrics.cpu < 10"),
       {{"mem", MetricValue(std::int64_t{5})}}, false, AutoClearReason::RowMissing},
      {"an expression error without deactivation clears", "metrics.cpu > 90 && metrics.mem.nothing() == 1",
       std::nullopt, high, false, std::nullopt},
      {"a deactivation error keeps it active", "metrics.cpu > 90", std::string("metrics.mem.nothing()"), high, true,
       std::nullopt},
  };
  int at = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    state_->forget_device(kDev);
    sent_.clear();
    auto r = rule(std::string("r") + std::to_string(at), k.expression);
    r.deactivation_expression = k.deactivation;
    // Errors are only judged after; the first observation uses an expression that holds.
    auto first = r;
    first.expression = "metrics.cpu > 90";
    first.deactivation_expression.reset();
    run({first}, high, at);
    ASSERT_EQ(active().size(), 1u);
    run({r}, k.after, at + 1);
    EXPECT_EQ(active().size(), k.still_active ? 1u : 0u);
    if (!k.still_active) {
      ASSERT_EQ(sent_.size(), 2u);
      EXPECT_EQ(sent_[1].trigger, NotificationTrigger::Cleared);
      EXPECT_EQ(sent_[1].alert.auto_clear_reason, k.reason);
      auto row = stored(r.name, std::nullopt);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->state, alerts::AlertState::Cleared);
      EXPECT_EQ(row->auto_clear_reason, k.reason);
    }
    at += 10;
  }
}

// A rule that cannot be evaluated is logged with its profile, its name and the error, once per
// rule per ten minutes whatever the number of failures meanwhile (their count comes with the
// next line); the outcome stays what a failure always gave.
TEST_F(ProfileRulesTest, FailingRulesAreLoggedOncePerRulePerTenMinutes) {
  using std::chrono::minutes;
  struct Case {
    const char* what;
    const char* expression;
    std::optional<std::string> deactivation;
    std::string error;  // the start of the logged error
    bool active;        // after the evaluations
  };
  const std::vector<Case> cases = {
      {"operation limit", "loop { }", std::nullopt, "expression error: Too many operations", false},
      {"unknown function", "nothing(metrics.cpu)", std::nullopt, "expression error: Function not found: nothing (f64)",
       false},
      {"type error", "metrics.cpu && true", std::nullopt, "expression error: Data type incorrect: f64 (expecting bool)",
       false},
      {"not a boolean", "metrics.cpu + 1", std::nullopt,
       "expression error: Output type incorrect: f64 (expecting bool)", false},
      {"failing deactivation", "metrics.cpu > 90", std::string("nothing()"),
       "expression error: Function not found: nothing ()", true},
  };
  const MetricValues high{{"cpu", MetricValue(95.0)}};
  logging::Capture capture;
  auto lines_of = [&](const std::string& name) {
    std::vector<logging::CapturedEvent> out;
    for (auto& e : capture.find("alert rule expression failed to evaluate"))
      if (e.field("alert") == name) out.push_back(std::move(e));
    return out;
  };
  int at = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    state_->forget_device(kDev);
    auto r = rule(k.what, k.expression);
    r.deactivation_expression = k.deactivation;
    // Three jobs within the window: one line.
    for (int i = 0; i < 3; ++i) {
      run({r}, high, at++);
      clock_ += minutes(4);
    }
    auto lines = lines_of(k.what);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].field("profile"), "edge");
    EXPECT_THAT(lines[0].field("error").value_or(""), ::testing::StartsWith(k.error));
    EXPECT_EQ(lines[0].field("suppressed"), std::nullopt);
    EXPECT_EQ(active().size(), k.active ? 1u : 0u);
    // Ten minutes after the line, the next failure is logged with the count of the others.
    run({r}, high, at++);
    lines = lines_of(k.what);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field("suppressed"), "2");
    EXPECT_EQ(active().size(), k.active ? 1u : 0u);
  }
}

TEST_F(ProfileRulesTest, ActivationCarriesLevelMessageFactsAndTiming) {
  auto r = rule("cpu_high", "metrics.cpu > 90");
  r.level = "Critical";  // not the exact word: Info
  r.activate_after_seconds = 60;
  r.facts_expression = R"(#{"cpu": metrics.cpu, "ok": facts.ping_ok})";
  auto off = rule("off", "true");
  off.enabled = false;
  const MetricValues high{{"cpu", MetricValue(95.5)}};

  run({off, r}, high, 0);
  EXPECT_TRUE(active().empty());  // waiting for its delay; the disabled rule never runs
  run({off, r}, high, 59);
  EXPECT_TRUE(active().empty());
  run({off, r}, high, 60);
  ASSERT_EQ(active(), (std::vector<std::string>{"cpu_high/-"}));
  ASSERT_EQ(sent_.size(), 1u);
  const auto& a = sent_[0].alert;
  EXPECT_EQ(sent_[0].trigger, NotificationTrigger::Activated);
  EXPECT_EQ(sent_[0].profile, std::optional<std::string>("edge"));
  EXPECT_EQ(a.level, AlertLevel::Info);
  EXPECT_EQ(a.message, "cpu 95.50 on 10.0.0.9");
  ASSERT_TRUE(a.facts);
  EXPECT_EQ(json::to_text(*a.facts), R"({"cpu":95.5,"ok":true})");
  EXPECT_EQ(a.first_seen, kT0 + seconds(60));
  auto row = stored("cpu_high", std::nullopt);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, alerts::AlertState::Active);

  // A failing facts expression is logged and leaves a new alert without facts.
  logging::Capture capture;
  auto broken = rule("broken_facts", "true");
  broken.facts_expression = "metrics.cpu.nothing()";
  run({broken}, high, 61);
  auto warned = capture.find("facts_expression failed to evaluate");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("alert"), std::optional<std::string>("broken_facts"));
  EXPECT_EQ(sent_.back().alert.name, "broken_facts");
  EXPECT_FALSE(sent_.back().alert.facts);
}

TEST_F(ProfileRulesTest, RowRulesFollowTheTableRows) {
  auto r = rule("if_errors", "row.errors > 5");
  r.row_metric = "ifTable";
  r.message = "{row.descr}: {row.errors} errors ({row.index})";
  r.clear_after_seconds = 30;
  auto table = [](std::vector<MetricTableRow> rows) {
    return MetricValues{{"ifTable", MetricValue(MetricValue::Table(std::move(rows)))}};
  };

  run({r}, table({row("1", 10, "eth0"), row("2", 0, "eth1"), row("3", 7, "eth2")}), 0);
  EXPECT_EQ(active(), (std::vector<std::string>{"if_errors/1", "if_errors/3"}));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].alert.message, "eth0: 10 errors (1)");
  EXPECT_EQ(sent_[0].alert.level, AlertLevel::Critical);

  // Row 3 vanished: it clears as "row missing", still after the clear delay.
  run({r}, table({row("1", 10, "eth0"), row("2", 0, "eth1")}), 10);
  EXPECT_EQ(active(), (std::vector<std::string>{"if_errors/1", "if_errors/3"}));
  run({r}, table({row("1", 10, "eth0"), row("2", 0, "eth1")}), 40);
  EXPECT_EQ(active(), (std::vector<std::string>{"if_errors/1"}));
  EXPECT_EQ(sent_.back().alert.row_key, std::optional<std::string>("3"));
  EXPECT_EQ(sent_.back().alert.auto_clear_reason, AutoClearReason::RowMissing);
  EXPECT_EQ(sent_.back().alert.message, "eth2: 7 errors (3)");  // the record's own message

  // A table metric that failed (absent from the map) has no rows: everything clears.
  run({r}, MetricValues{}, 50);
  run({r}, MetricValues{}, 80);
  EXPECT_TRUE(active().empty());
}

TEST_F(ProfileRulesTest, RowKeysFromTheirExpression) {
  auto r = rule("if_down", "row.errors > 0");
  r.row_metric = "ifTable";
  r.row_key_expression = R"(if row.descr == "bad" { row.descr.nothing() } else { row.descr + "@" + facts.ip })";
  auto table = [](std::vector<MetricTableRow> rows) {
    return MetricValues{{"ifTable", MetricValue(MetricValue::Table(std::move(rows)))}};
  };
  // Two rows with one key are both evaluated against that key.
  run({r}, table({row("1", 1, "eth0"), row("2", 0, "eth0"), row("3", 1, "wan")}), 0);
  EXPECT_EQ(active(), (std::vector<std::string>{"if_down/wan@10.0.0.9"}));

  // A key that fails skips its row, and the row's alert then clears as missing.
  logging::Capture capture;
  run({r}, table({row("3", 1, "bad")}), 1);
  EXPECT_EQ(capture.find("row_key_expression failed to evaluate — skipping this row this tick").size(), 1u);
  EXPECT_TRUE(active().empty());
}

// The `metrics` map a job builds may hold only the metrics its rules name; whatever a rule does
// with `metrics`, it must see what the whole map gives. Each expression holds against the whole
// map; most fail against one holding only the metrics they name.
TEST_F(ProfileRulesTest, EveryUseOfMetricsSeesTheWholeMap) {
  const MetricValues values{{"cpu", MetricValue(95.0)},
                            {"ifTable", MetricValue(MetricValue::Table{row("1", 10, "eth0"), row("2", 0, "eth1")})},
                            {"mem", MetricValue(std::int64_t{5})}};
  const std::vector<std::string> expressions = {
      "metrics.cpu > 90 && metrics.len() == 3",
      "metrics.len /* a comment */ () == 3",
      "metrics .cpu > 90 && metrics.keys().len() == 3",
      R"("ifTable" in metrics && metrics.cpu > 90)",
      R"(metrics["mem"] == 5)",
      "let m = metrics; m.cpu > 90 && m.len() == 3",
      "metrics.ifTable.len() == 2",
      "metrics.ifTable[1].errors == 0",
      "metrics.cpu = 1.0; metrics.cpu < 2",
      "metrics.cpu > 90 // metrics.mem",
      "metrics.mem == 5 && `${metrics}`.len() > 20",
      "[1].map(|x| metrics.len())[0] == 3",
      "metrics?.cpu > 90 && metrics.cpu?.to_string() == \"95.0\"",
  };
  const auto facts = dsl::facts_map("10.0.0.9", true, std::nullopt);
  const auto whole = dsl::metrics_map(values);
  std::vector<profiles::AlertRule> rules;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    SCOPED_TRACE(expressions[i]);
    ASSERT_EQ(dsl::eval_alert_expression(*engine_, expressions[i], facts, whole, nullptr), true);
    // As row rules: a single rule naming a metric that is missing (`metrics.len`) clears
    // unevaluated, so only here do all of them run.
    rules.push_back(rule("r" + std::to_string(i), expressions[i]));
    rules.back().row_metric = "ifTable";
  }
  // One rule that only reads by name: alone, it gets a map of just its metrics; beside the
  // others, the whole map.
  rules.push_back(rule("plain", "metrics.cpu > 90 && metrics.mem == 5"));
  run({rules.back()}, values, 0);
  EXPECT_EQ(active(), (std::vector<std::string>{"plain/-"}));
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    SCOPED_TRACE(expressions[i]);
    state_->forget_device(kDev);
    run({rules.back(), rules[i]}, values, static_cast<int>(i + 1));
    const auto name = "r" + std::to_string(i);
    EXPECT_EQ(active(), (std::vector<std::string>{"plain/-", name + "/1", name + "/2"}));
  }
}

// The rows of a table reach the expressions one after another; each must see its own columns
// only, whatever the rows before it had or what an expression did to its `row`.
TEST_F(ProfileRulesTest, EachRowSeesItsOwnColumns) {
  auto r = rule("rows", "let seen = row.len(); row.errors += 100; row.errors > 100 && seen >= 2");
  r.row_metric = "ifTable";
  r.facts_expression = "row";
  r.row_key_expression = "`${row.index}:${row.len()}`";
  MetricTableRow short_row;
  short_row.index = "3";
  short_row.fields["errors"] = MetricValue(std::int64_t{4});
  MetricTableRow named_index = row("4", 6, "eth4");
  named_index.fields["index"] = MetricValue(std::int64_t{99});  // the row index wins
  MetricTableRow wide = row("5", 7, "eth5");
  wide.fields["speed"] = MetricValue(1.5);
  const MetricValues values{{"ifTable", MetricValue(MetricValue::Table{row("1", 1, "eth0"), row("2", 0, "eth1"),
                                                                       short_row, named_index, wide, row("6", 2, "")})}};
  run({r}, values, 0);
  EXPECT_EQ(active(), (std::vector<std::string>{"rows/1:3", "rows/3:2", "rows/4:3", "rows/5:4", "rows/6:3"}));
  std::map<std::string, std::string> facts;
  for (const auto& n : sent_) facts[*n.alert.row_key] = json::to_text(*n.alert.facts);
  EXPECT_EQ(facts["1:3"], R"({"descr":"eth0","errors":1,"index":"1"})");
  EXPECT_EQ(facts["3:2"], R"({"errors":4,"index":"3"})");
  EXPECT_EQ(facts["4:3"], R"({"descr":"eth4","errors":6,"index":"4"})");
  EXPECT_EQ(facts["5:4"], R"({"descr":"eth5","errors":7,"index":"5","speed":1.5})");
  EXPECT_EQ(facts["6:3"], R"({"descr":"","errors":2,"index":"6"})");
}

TEST(RuleShapes, NameEnabledAndRowFlagInProfileOrder) {
  auto a = rule("a", "true");
  auto b = rule("b", "true");
  b.row_metric = "t";
  b.enabled = false;
  auto shapes = rule_shapes({a, b});
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes[0].name, "a");
  EXPECT_TRUE(shapes[0].enabled && !shapes[0].row_rule);
  EXPECT_TRUE(!shapes[1].enabled && shapes[1].row_rule);
}

}  // namespace rules_test
}  // namespace corvantis::alerting
