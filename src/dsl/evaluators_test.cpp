#include "dsl/evaluators.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "dsl/pattern.hpp"

namespace corvantis::dsl {
namespace evaluators_test {

// Declared ahead because the two types are recursive: a metric can hold a table of rows and a row
// holds metrics. A vector may name the incomplete type, whereas the map in `Row` comes after
// `Metric` is complete.
struct Row;
struct Metric {
  // `render_metric_value` picks its format by the exact alternative, and whatever is not a bool,
  // integer, double or string takes its table branch, which needs `size()`.
  std::variant<std::int64_t, double, std::string, bool, std::vector<Row>> value;
};
struct Row {
  std::string index;
  std::map<std::string, Metric> fields;
};
using Metrics = std::map<std::string, Metric>;

// Shared by the alert and topology tests. It has no `lldp` metric, which the topology test relies
// on, and `ifs` has three rows, so it renders as "<3 rows>".
Metrics device() {
  Metrics m;
  m["cpu"] = Metric{std::int64_t{93}};
  m["load"] = Metric{93.456};
  // The value is itself a placeholder, so rendering "{metrics.name}" shows whether the later
  // `{facts.ip}` step also sees inserted text.
  m["name"] = Metric{std::string("{facts.ip}")};
  m["up"] = Metric{true};
  m["ifs"] = Metric{std::vector<Row>{Row{"1", {{"descr", Metric{std::string("eth0")}}}}, Row{"2", {}}, Row{"3", {}}}};
  return m;
}

// `facts` has a ping result but no SNMP result, while `facts_ip` has neither, matching the rule
// that key expressions get the address only.
TEST(AlertEvaluators, ConditionsFactsAndKeys) {
  auto engine = build_alert_engine();
  const auto facts = facts_map("10.0.0.1", true, std::nullopt);
  const auto facts_ip = facts_map("10.0.0.1", std::nullopt, std::nullopt);
  const auto metrics = metrics_map(device());
  const Row row{"7", {{"descr", Metric{std::string("eth7")}}, {"errors", Metric{std::int64_t{3}}}}};
  const auto row_value = row_map(row);

  // Comparing the returned `expected` with a plain bool also fails when it holds an error, so no
  // separate success check is needed. Here 93 > 90 and `ping_ok` is true.
  EXPECT_EQ(eval_alert_expression(*engine, "metrics.cpu > 90 && facts.ping_ok", facts, metrics, nullptr), true);
  // A flag passed as `nullopt` reads as the unit value `()` in a script, so a rule can tell "not
  // known" from false.
  EXPECT_EQ(eval_alert_expression(*engine, "facts.snmp_ok == ()", facts, metrics, nullptr), true);
  // With 3 errors the comparison is false, which is a successful result and not a failure.
  EXPECT_EQ(eval_alert_expression(*engine, "row.errors > 5", facts, metrics, &row_value), false);
  auto not_bool = eval_alert_expression(*engine, "metrics.cpu", facts, metrics, nullptr);
  ASSERT_FALSE(not_bool);
  EXPECT_EQ(not_bool.error(), "expression error: Output type incorrect: i64 (expecting bool)");
  // Without a row map, a rule that names `row` must fail; reporting false would look like a
  // condition that does not hold.
  auto missing_row = eval_alert_expression(*engine, "row.errors > 5", facts, metrics, nullptr);
  ASSERT_FALSE(missing_row);
  EXPECT_EQ(missing_row.error().substr(0, 18), "expression error: ");

  auto f = eval_facts_expression(*engine, "#{port: row.index, cpu: metrics.cpu}", facts, metrics, &row_value);
  ASSERT_TRUE(f);
  // The keys come out sorted, `cpu` before `port`, although the expression lists them the other
  // way round. The port is quoted because a row index is text.
  EXPECT_EQ(json::write(*f), R"({"cpu":93,"port":"7"})");
  EXPECT_EQ(eval_facts_expression(*engine, "(", facts, metrics, nullptr).error().substr(0, 23),
            "facts expression error:");

  EXPECT_EQ(eval_row_key_expression(*engine, std::nullopt, facts_ip, metrics, row_value, row.index), "7");
  EXPECT_EQ(eval_row_key_expression(*engine, "row.descr", facts_ip, metrics, row_value, row.index), "eth7");
  // This 7 is a script integer, so the key comes from its display text and not from a string
  // result.
  EXPECT_EQ(eval_row_key_expression(*engine, "7", facts_ip, metrics, row_value, row.index), "7");
  EXPECT_EQ(eval_row_key_expression(*engine, "nope", facts_ip, metrics, row_value, row.index).error().substr(0, 26),
            "row_key_expression error: ");

  const auto varbinds = metrics_map(Metrics{{"if_index", Metric{std::int64_t{4}}}});
  // The outer `expected` succeeds and the inner optional is empty: having no key is not an error.
  EXPECT_EQ(eval_trap_key_expression(*engine, std::nullopt, facts_ip, varbinds).value(), std::optional<std::string>());
  EXPECT_EQ(eval_trap_key_expression(*engine, "varbinds.if_index", facts_ip, varbinds).value(), "4");
  EXPECT_EQ(eval_syslog_key_expression(*engine, "fields.user", facts_ip, metrics_map(Metrics{})).value(),
            std::optional<std::string>(""));
  // The syslog evaluator offers its map under the name `fields`, so `varbinds` is unknown here
  // even though the same map is passed in.
  EXPECT_EQ(eval_syslog_key_expression(*engine, "varbinds.x", facts_ip, varbinds).error().substr(0, 20),
            "key_expression error");
}

TEST(AlertEvaluators, MessageTemplates) {
  const auto m = device();
  const Row row{"7", {{"descr", Metric{std::string("eth7")}}, {"rate", Metric{0.004}}}};
  struct Case {
    std::string_view tmpl;
    const Row* row;
    std::string want;
  };
  // Floats are rounded to two decimals, so 93.456 gives 93.46 and 0.004 gives 0.00. A null row
  // leaves even `{row.index}` untouched, and an unknown name keeps its braces.
  const std::vector<Case> cases{
      {"cpu {metrics.cpu}% load {metrics.load} up {metrics.up} {metrics.ifs}", nullptr, "cpu 93% load 93.46 up true <3 rows>"},
      {"{metrics.gone} {row.index} on {facts.ip}", nullptr, "{metrics.gone} {row.index} on 10.0.0.1"},
      {"{row.descr}#{row.index} {row.rate} {row.other}", &row, "eth7#7 0.00 {row.other}"},
      // Replacements run on the growing text: a value holding a later placeholder is filled too.
      {"{metrics.name}", nullptr, "10.0.0.1"},
      {"{metrics.cpu}{metrics.cpu}", nullptr, "9393"},
      // A placeholder naming a longer column is no placeholder of its prefix.
      {"{row.descrx} {row.descr} {row.desc}", &row, "{row.descrx} eth7 {row.desc}"},
      {"no placeholder at all", &row, "no placeholder at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(render_alert_message(c.tmpl, "10.0.0.1", m, c.row), c.want);
  }
  EXPECT_EQ(render_metric_value(Metric{2.5}), "2.50");
  EXPECT_EQ(render_metric_value(Metric{std::int64_t{-4}}), "-4");
}

// The scan works on raw text, not on parsed script. A name cannot start with a digit and index
// syntax is not recognised, so `metrics.1abc` and `metrics["disk"]` count as no reference, while a
// name inside a comment does count.
TEST(AlertEvaluators, MetricReferences) {
  const Metrics m{{"cpu", Metric{std::int64_t{1}}}, {"mem", Metric{std::int64_t{1}}}};
  EXPECT_TRUE(references_missing_metric("metrics.cpu > 1 && metrics.disk < 2", m));
  EXPECT_FALSE(references_missing_metric("metrics.cpu > 1 && metrics.mem < 2", m));
  EXPECT_FALSE(references_missing_metric("facts.ip == \"x\"", m));
  EXPECT_FALSE(references_missing_metric("metrics.1abc", m));
  EXPECT_FALSE(references_missing_metric("metrics[\"disk\"] > 1", m));
  EXPECT_TRUE(references_missing_metric("// metrics.disk\ntrue", m));
  EXPECT_EQ(collect_metric_references({"metrics.b + metrics.b", "metrics.a"}), (std::set<std::string>{"a", "b"}));

  struct Current {
    std::string name;
    std::optional<Metric> value;
    std::optional<std::string> error;
  };
  // Only `a` survives: `b` has a value but also an error, `c` has no value, and the second `a`
  // replaces 1 with 3.
  const std::vector<Current> rows{{"a", Metric{std::int64_t{1}}, std::nullopt},
                                  {"b", Metric{std::int64_t{2}}, "timeout"},
                                  {"c", std::nullopt, std::nullopt},
                                  {"a", Metric{std::int64_t{3}}, std::nullopt}};
  auto map = current_value_map<Metrics>(rows);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(map.at("a").value), 3);
}

// The reference scan is the pattern itself: every text gives the names RE2 finds, in order.
TEST(AlertEvaluators, MetricReferencesFollowThePattern) {
  const re2::RE2 pattern("metrics\\.([A-Za-z_][A-Za-z0-9_]*)");
  // These texts probe where a match starts and ends. In "metrics.metrics.a" the first match takes
  // the second "metrics" as its name, leaving ".a", so the only result is "metrics". A non-ASCII
  // letter cannot start a name and ends one already begun.
  const char* texts[] = {"",
                         "metrics.",
                         "metrics..a",
                         "metrics.metrics.a",
                         "metrics.metrics.metrics.",
                         "xmetrics.a_b9+metrics.Z",
                         "metricsmetrics.a",
                         "metrics.9a metrics._",
                         "metrics.a.metrics.b",
                         "metrics.\xc3\xa9 metrics.b\xc3\xa9",
                         "\"metrics.in_string\" // metrics.in_comment",
                         "metrics.cpu>1&&metrics.cpu<metrics.mem"};
  for (const char* text : texts) {
    std::vector<std::string> want;
    // `FindAndConsume` moves `input` past each match, so matches never overlap and the loop ends
    // when none is left.
    re2::StringPiece input(text);
    re2::StringPiece name;
    while (RE2::FindAndConsume(&input, pattern, &name)) want.emplace_back(name.data(), name.size());
    std::vector<std::string> got;
    for (auto n : metric_references(text)) got.emplace_back(n);
    EXPECT_EQ(got, want) << text;
  }
}

// A result of the wrong type is an empty answer, while a script that cannot run is an error. Thus
// 42 is no key, the 1 in the array is dropped and the string "3" is not converted to a rank.
TEST(TopologyEvaluators, KeysNeighboursRanks) {
  auto engine = build_engine();
  auto alert = build_alert_engine();
  const auto facts = facts_map("10.0.0.1", std::nullopt, std::nullopt);
  const auto metrics = metrics_map(device());
  EXPECT_EQ(eval_topology_my_key(*engine, "facts.ip", facts, metrics).value(), "10.0.0.1");
  EXPECT_EQ(eval_topology_my_key(*engine, "42", facts, metrics).value(), std::optional<std::string>());
  EXPECT_EQ(eval_topology_my_key(*engine, "(", facts, metrics).error().substr(0, 24), "my_key expression error:");
  EXPECT_EQ(eval_topology_claimed_neighbors(*engine, "[\"a\", 1, \"b\"]", facts, metrics),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(eval_topology_claimed_neighbors(*engine, "\"a\"", facts, metrics), std::vector<std::string>{});
  EXPECT_EQ(eval_topology_claimed_neighbors(*engine, std::nullopt, facts, metrics), std::vector<std::string>{});
  EXPECT_EQ(eval_topology_claimed_neighbors(*engine, "metrics.lldp.map(|r| r.name)", facts, metrics),
            std::vector<std::string>{});
  // The same text gives an empty list on the topology engine above but fails on the alert engine,
  // so the engine passed in affects the outcome.
  EXPECT_FALSE(eval_topology_claimed_neighbors(*alert, "metrics.lldp.map(|r| r.name)", facts, metrics));
  EXPECT_EQ(eval_topology_rank(*engine, "3", facts, metrics).value(), 3.0);
  EXPECT_EQ(eval_topology_rank(*engine, "2.5", facts, metrics).value(), 2.5);
  EXPECT_EQ(eval_topology_rank(*engine, "\"3\"", facts, metrics).value(), std::optional<double>());
  EXPECT_EQ(eval_topology_rank(*engine, "x(", facts, metrics).error().substr(0, 22), "rank expression error:");
}

// Callers must tell false from none: false means the condition was evaluated and does not hold,
// none that it gave no boolean.
TEST(GroupAlertEvaluators, ThreeOutcomes) {
  auto engine = build_group_alert_engine();
  json::Object port;
  port.insert_or_assign("port", json::Value(std::int64_t{3}));
  const json::Value facts(std::move(port));
  const json::Value null_facts;
  EXPECT_EQ(eval_group_alert_expression(*engine, "level == \"critical\"", "x", "critical", nullptr), true);
  EXPECT_EQ(eval_group_alert_expression(*engine, "level == \"critical\"", "x", "warning", nullptr), false);
  EXPECT_EQ(eval_group_alert_expression(*engine, "facts.port == 3", "x", "info", &facts), true);
  // A null pointer becomes an empty map, so `len()` works, whereas a JSON null in the next check
  // stays the unit value.
  EXPECT_EQ(eval_group_alert_expression(*engine, "facts.len() == 0", "x", "info", nullptr), true);
  EXPECT_EQ(eval_group_alert_expression(*engine, "facts == ()", "x", "info", &null_facts), true);
  EXPECT_EQ(eval_group_alert_expression(*engine, "\"true\"", "x", "info", nullptr), std::nullopt);
  EXPECT_EQ(eval_group_alert_expression(*engine, "(", "x", "info", nullptr), std::nullopt);
  EXPECT_EQ(group_alert_expression_thunk(*engine, "name.starts_with(\"link\")", "link_down", "info", nullptr), true);
  EXPECT_EQ(group_alert_expression_thunk(*engine, "name.starts_with(\"link\")", "port_down", "info", nullptr), false);
}

TEST(Patterns, TranslationKeepsMeaningAndUnicodeClasses) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  // The first three texts hold non-ASCII characters that ASCII-only classes would reject. The
  // literal for the no-break space is split before "b" because a hex escape would otherwise take
  // that letter as another digit.
  const std::vector<Case> cases{
      {"^user (?<name>\\w+) failed$", "user \xC3\xA9mile failed", true},
      {"^\\d+$", "\xD9\xA3\xD9\xA4", true},  // Arabic-Indic digits
      {"^a\\sb$", "a\xC2\xA0" "b", true},
      {"^\\S+$", "a b", false},
      {"^[\\d_]+$", "1_2", true},
      {"^[^\\d]+$", "abc", true},
      {"^[]a]+$", "]a", true},
      {"^\\.$", ".", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = compile_pattern(c.pattern);
    ASSERT_TRUE(re) << re.error();
    // `PartialMatch` accepts a match anywhere, so the anchors in the patterns are what make the
    // whole text count.
    EXPECT_EQ(RE2::PartialMatch(std::string(c.text), **re), c.matches) << translate_pattern(c.pattern);
  }
  auto named = compile_pattern("(?<user>\\w+)");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->NamedCapturingGroups().count("user"), 1u);
  auto bad = compile_pattern("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing ): (unclosed");
}

}  // namespace evaluators_test
}  // namespace corvantis::dsl
