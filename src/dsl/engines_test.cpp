/*
 * Runs short scripts through the engines and compares the outcome with a literal. Sample metrics
 * are converted into script values, placed in a scope beside the device facts, and evaluated; a
 * helper folds value or error into one string, so a table of cases can expect either. The tables
 * build a new scope for each case, because a script may write to its variables. The remaining
 * tests cover evaluation limits, the cache of compiled texts, JSON conversion both ways, and one
 * engine shared by several threads.
 */
#include "dsl/engines.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvantis::dsl {
namespace engines_test {

// The metric store's value shape.
struct Row;
// Row is still incomplete here. std::vector accepts an incomplete element type as long as it is
// completed before a vector member is used, and that is what lets a metric hold rows which
// themselves hold metrics.
struct Metric {
  std::variant<std::int64_t, double, std::string, bool, std::vector<Row>> value;
};
// The index stays outside the columns, as the table conversion reads it separately. The map keeps
// columns in byte order, so the conversion can append each one at the end.
struct Row {
  std::string index;
  std::map<std::string, Metric> fields;
};

Metric table(std::vector<Row> rows) { return Metric{std::move(rows)}; }

// An error starts with a bare "error: ", while a string result comes out of to_debug in quotes, so
// the two cannot be confused. The quotes also separate the text "1.5" from the number 1.5.
std::string eval_text(const ScriptEngine& e, rhai::Scope& scope, std::string_view text) {
  auto r = eval_expression_value(e, scope, text);
  return r ? r->to_debug() : "error: " + r.error().text();
}

rhai::Value device_metrics() {
  std::map<std::string, Metric> metrics;
  metrics["cpu"] = Metric{std::int64_t{95}};
  metrics["load"] = Metric{1.5};
  metrics["text_load"] = Metric{std::string("1.5")};
  metrics["up"] = Metric{true};
  // The first row has a column that is itself called "index", holding 99. The conversion writes
  // the row's own index last, so scripts must see "1" there and not 99.
  metrics["ifaces"] = table({Row{"1", {{"ifDescr", Metric{std::string("eth0")}}, {"index", Metric{std::int64_t{99}}}}},
                             Row{"2", {{"ifDescr", Metric{std::string("eth1")}}}}});
  return metrics_map(metrics);
}

// The default argument is evaluated anew on each call that omits it, so such scopes get their own
// metrics; passing a value lets several scopes start from the same one. Reachability by ping is
// left unknown, so facts holds just ip and snmp_ok.
rhai::Scope device_scope(const rhai::Value& metrics = device_metrics()) {
  rhai::Scope s;
  s.push("facts", facts_map("10.0.0.1", std::nullopt, true));
  s.push("metrics", metrics);
  return s;
}

// Reading an absent key gives unit, so metrics.nope.contains("x") goes on to the overload for unit
// and ends as false. map has no such overload in the alert engine and stays an error, whose
// position 14 is where "map" starts in the text.
TEST(Engines, ScopeFormsAndMissingValues) {
  auto alert = build_alert_engine();
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"facts.ip", "\"10.0.0.1\""},
      {"facts.ping_ok", "()"},  // unknown reachability adds no key
      {"facts.snmp_ok", "true"},
      {"metrics.nope", "()"},
      {"metrics.nope.contains(\"x\")", "false"},
      {"metrics.nope.starts_with(\"x\")", "false"},
      {"metrics.nope.ends_with(\"x\")", "false"},
      {"\"x\" in metrics.nope", "false"},
      {"metrics.load", "1.5"},
      {"metrics.text_load", "\"1.5\""},
      {"metrics.ifaces.len()", "2"},
      {"metrics.ifaces[0]", "#{\"ifDescr\": \"eth0\", \"index\": \"1\"}"},
      {"metrics.ifaces.filter(|r| r.ifDescr.ends_with(\"1\")).map(|r| r.index)", "[\"2\"]"},
      {"metrics.cpu > 90 && facts.snmp_ok", "true"},
      {"metrics.keys()", "[\"cpu\", \"ifaces\", \"load\", \"text_load\", \"up\"]"},
      {"metrics.nope.map(|x| x)", "error: Function not found: map ((), Fn) (line 1, position 14)"},
      // A script may reassign scope variables; the next evaluation sees fresh ones.
      {"metrics = 1; metrics", "1"},
  };
  for (const auto& c : cases) {
    auto scope = device_scope();
    EXPECT_EQ(eval_text(*alert, scope, c.text), c.expected) << c.text;
  }
}

TEST(Engines, FactsKeepOnlyKnownReachability) {
  // A local type with nothing but a text member ip is enough for the template overload. A known
  // false still adds its key; only nullopt leaves it out.
  struct Facts {
    std::string ip;
  } facts{"192.0.2.7"};
  EXPECT_EQ(facts_map(facts, std::nullopt, std::nullopt).to_debug(), "#{\"ip\": \"192.0.2.7\"}");
  EXPECT_EQ(facts_map(facts, false, true).to_debug(), "#{\"ip\": \"192.0.2.7\", \"ping_ok\": false, \"snmp_ok\": true}");
}

TEST(Engines, UnitOverloadsPerEngine) {
  for (auto& e : {build_alert_engine(), build_engine(), build_group_alert_engine(), build_match_engine()}) {
    auto scope = device_scope();
    EXPECT_EQ(eval_text(*e, scope, "metrics.absent.contains(\"a\")"), "false");
    // On real strings the library's own functions still apply.
    EXPECT_EQ(eval_text(*e, scope, "metrics.text_load.contains(\".\")"), "true");
  }
  auto topo = build_engine();
  auto scope = device_scope();
  // The topology engine also accepts map on unit and gives an empty array, where the alert engine
  // reports a missing function.
  EXPECT_EQ(eval_text(*topo, scope, "metrics.absent.map(|r| r.index)"), "[]");
  EXPECT_EQ(eval_text(*topo, scope, "metrics.ifaces.map(|r| r.index)"), "[\"1\", \"2\"]");
}

TEST(Engines, LimitsPerEngine) {
  auto alert = build_alert_engine();
  rhai::Scope scope;
  auto r = eval_expression_value(*alert, scope, "loop { }");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);

  // Forty nested parentheses lie beyond the match engine's depth of 32 but within the alert
  // engine's. The depth is checked while parsing, hence a syntax error and not an evaluation
  // error.
  std::string nest40(40, '(');
  nest40 += "true";
  nest40.append(40, ')');
  EXPECT_TRUE(eval_expression_bool(*alert, scope, nest40).value());
  auto m = eval_expression_bool(*build_match_engine(), scope, nest40);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, rhai::ErrorKind::Syntax);
}

// An operation is one step of the script, plus one per 64 bytes or elements of work that grows
// with its values: building a long list and walking a big chassis' interface table fit in the
// operation limit of every engine, while what a script builds stays bounded by the size limits.
TEST(Engines, WorkOnLargeTablesFitsTheLimitsThatStopRunawayScripts) {
  std::vector<Row> rows;
  for (int i = 1; i <= 500; ++i) {
    Row r{std::to_string(i), {}};
    // Quotient and remainder together differ for every i, so the names are unique, which the
    // by_name case needs to reach 500 keys. For i = 50 the name is GigabitEthernet1/1/2.
    r.fields["ifDescr"] = Metric{"GigabitEthernet1/" + std::to_string(i / 48) + "/" + std::to_string(i % 48)};
    r.fields["ifAlias"] = Metric{std::string("uplink to the distribution layer")};
    // Every tenth row gets status 2, so 500 rows hold the 50 that the "down" case counts.
    r.fields["ifOperStatus"] = Metric{std::int64_t{i % 10 == 0 ? 2 : 1}};
    r.fields["ifAdminStatus"] = Metric{std::int64_t{1}};
    // All counters of row i hold 1000 * i. The total case adds two of them per row: 2 * 1000 *
    // (500 * 501 / 2) = 250500000.
    for (const char* counter : {"ifInOctets", "ifOutOctets", "ifInErrors", "ifOutErrors", "ifInDiscards",
                                "ifOutDiscards", "ifHCInOctets", "ifHCOutOctets", "ifSpeed", "ifMtu"})
      r.fields[counter] = Metric{std::int64_t{1000} * i};
    rows.push_back(std::move(r));
  }
  std::map<std::string, Metric> metrics;
  metrics["ifTable"] = table(std::move(rows));
  const auto chassis = metrics_map(metrics);

  struct {
    const char* text;
    const char* expected;
  } finish[] = {
      {"let a = []; for i in 0..2000 { a.push(i); } a.len()", "2000"},
      {"let s = \"\"; for i in 0..2000 { s += \"x\"; } s.len()", "2000"},
      {"let down = []; for r in metrics.ifTable { if r.ifOperStatus != 1 { down.push(r.ifDescr); } } down.len()", "50"},
      {"let by_name = #{}; for r in metrics.ifTable { by_name[r.ifDescr] = r.ifInOctets; } by_name.len()", "500"},
      {"metrics.ifTable.filter(|r| r.ifAdminStatus == 1).map(|r| r).len()", "500"},
      {"let total = 0; for r in metrics.ifTable { total += r.ifHCInOctets + r.ifHCOutOctets; } total", "250500000"},
  };
  // The expected kind tells which limit is reached first. A loop that keeps enlarging a value
  // meets the size limit, while one that works on a value of constant size runs out of operations.
  // Padding to 1000000 is too large for an array, yet a string of that length is accepted.
  struct {
    const char* text;
    rhai::ErrorKind kind;
  } stop[] = {
      {"loop { }", rhai::ErrorKind::TooManyOperations},
      {"let a = []; loop { a.push(1); }", rhai::ErrorKind::DataTooLarge},
      {"let a = []; a.pad(10000, 0); loop { a.sort(); }", rhai::ErrorKind::TooManyOperations},
      {"let s = \"x\"; loop { s += s; }", rhai::ErrorKind::DataTooLarge},
      {"let a = [1]; loop { a += a; }", rhai::ErrorKind::DataTooLarge},
      {"let m = #{a: metrics.ifTable}; loop { m.b = m; m.c = m; }", rhai::ErrorKind::DataTooLarge},
      {"let a = []; a.pad(1000000, 0)", rhai::ErrorKind::DataTooLarge},
      // Work that grows with a value counts operations by its size, so these end within
      // milliseconds rather than minutes.
      {"let s = \"y\"; s.pad(1000000, \"y\"); loop { s.replace(\"y\", \"y\"); }", rhai::ErrorKind::TooManyOperations},
      {"let s = \"y\"; s.pad(1000000, \"y\"); loop { s.to_upper(); }", rhai::ErrorKind::TooManyOperations},
      {"let a = []; a.pad(10000, \"0123456789\"); loop { a.to_string(); }", rhai::ErrorKind::TooManyOperations},
  };
  for (const auto& e : {build_alert_engine(), build_engine(), build_group_alert_engine(), build_match_engine()}) {
    for (const auto& c : finish) {
      auto scope = device_scope(chassis);
      EXPECT_EQ(eval_text(*e, scope, c.text), c.expected) << c.text;
    }
    for (const auto& c : stop) {
      auto scope = device_scope(chassis);
      auto r = eval_expression_value(*e, scope, c.text);
      // Stops the test here if the script unexpectedly finished, since reading error() from a
      // result that holds a value is undefined.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().text();
    }
  }
}

TEST(Engines, BooleanResultsAndCompileChecks) {
  auto alert = build_alert_engine();
  rhai::Scope scope;
  // A number is not converted to a truth value; the result must already be a boolean.
  auto r = eval_expression_bool(*alert, scope, "1 + 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Output type incorrect: i64 (expecting bool)");
  EXPECT_EQ(compile_alert_expression(*alert, "metrics.cpu > 90"), std::nullopt);
  EXPECT_EQ(compile_topology_expression(*build_engine(), "let x = ;").value(),
            "Unexpected ';': expecting an expression (line 1, position 9)");
  // Unknown names are not compile errors: they fail only when evaluated.
  EXPECT_EQ(compile_match_expression(*build_match_engine(), "nobody_defined_this > 1"), std::nullopt);
  // An import, unlike an unknown name, is refused while compiling, so validation reports it
  // without running the script.
  EXPECT_EQ(compile_group_alert_expression(*build_group_alert_engine(), "import \"x\" as y;").value(),
            "Module not found: modules cannot be imported by scripts (line 1, position 1)");
}

TEST(Engines, CompiledTextsAreReusedAndBounded) {
  // Built directly rather than by a build function, to get a capacity of two that a few texts can
  // fill.
  ScriptEngine e(EngineKind::Alert, rhai::Engine(), 2);
  rhai::Scope scope;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(eval_expression_value(e, scope, "1 + 1"));
  EXPECT_EQ(e.cached(), 1u);
  // A syntax error is remembered and reported the same way each time.
  auto first = eval_expression_value(e, scope, "1 +");
  auto second = eval_expression_value(e, scope, "1 +");
  EXPECT_EQ(first.error().text(), second.error().text());
  ASSERT_TRUE(eval_expression_value(e, scope, "2 + 2"));
  // Three different texts have now gone through a cache of two, and the count stays at the
  // capacity. The next check holds whether or not "1 + 1" was dropped, because a text that is no
  // longer cached is compiled again.
  EXPECT_EQ(e.cached(), 2u);
  EXPECT_EQ(eval_expression_value(e, scope, "1 + 1")->as_int(), 2);
}

TEST(Engines, JsonConversions) {
  auto parse = [](std::string_view t) { return json::parse(t).value(); };
  // The first number is 2^64 - 1, too large for a signed 64-bit integer, so it becomes a float and
  // loses its last digits. Object keys come out sorted, whatever their order in the JSON.
  struct {
    const char* json;
    const char* script;
  } to_script[] = {
      {"18446744073709551615", "1.8446744073709552e19"},
      {"-1", "-1"},
      {"2.5", "2.5"},
      {"null", "()"},
      {"[1, \"a\", true]", "[1, \"a\", true]"},
      {"{\"b\": 1, \"a\": {\"c\": null}}", "#{\"a\": #{\"c\": ()}, \"b\": 1}"},
  };
  for (const auto& c : to_script) EXPECT_EQ(json_to_script_value(parse(c.json)).to_debug(), c.script) << c.json;
  auto alert = build_group_alert_engine();
  rhai::Scope scope;
  scope.push("facts", json_to_script_value(parse("{\"big\": 18446744073709551615, \"neg\": -1, \"f\": 2.5}")));
  EXPECT_EQ(eval_text(*alert, scope, "[type_of(facts.big), type_of(facts.neg), type_of(facts.f)]"),
            "[\"f64\", \"i64\", \"f64\"]");

  // Infinity and NaN have no JSON form and become null. Ranges, blobs and function pointers have
  // no JSON counterpart and are written as strings holding their text.
  struct {
    const char* script;
    const char* json;
  } to_json[] = {
      {"()", "null"},
      {"1.0 / 0.0", "null"},
      {"0.0 / 0.0", "null"},
      {"[1, \"x\", true]", "[1,\"x\",true]"},
      {"#{b: 1, a: 2}", "{\"a\":2,\"b\":1}"},
      {"'c'", "\"c\""},
      {"1..3", "\"1..3\""},
      {"blob(2, 1)", "\"[0101]\""},
      {"Fn(\"f\")", "\"Fn(f)\""},
  };
  for (const auto& c : to_json) {
    rhai::Scope s;
    auto v = eval_expression_value(*alert, s, c.script);
    ASSERT_TRUE(v) << c.script;
    EXPECT_EQ(json::write(script_value_to_json(*v)), c.json) << c.script;
  }
  EXPECT_EQ(script_value_to_text(rhai::Value()), "");
  EXPECT_EQ(script_value_to_text(rhai::Value(42)), "42");
  EXPECT_EQ(script_value_to_text(rhai::Value("eth0")), "eth0");
  EXPECT_EQ(script_value_to_text(rhai::Value(false)), "false");
}

TEST(Engines, ManyThreadsShareOneEngine) {
  auto engine = build_alert_engine();
  const std::string rule = "metrics.cpu > 90 && metrics.ifaces.filter(|r| r.ifDescr.starts_with(\"eth\")).len() == 2";
  // One metrics value shared by every scope: writes must copy, never touch the shared one.
  const rhai::Value shared = device_metrics();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto scope = device_scope(shared);
        // std::to_string of a bool gives "1" or "0", so the threads use three distinct texts
        // between them and compete for the same cache entries. The rule is true for these metrics,
        // so || never evaluates the integer on its right.
        auto r = eval_expression_bool(*engine, scope, i % 3 == 0 ? rule : rule + " || " + std::to_string(t % 2 == 0));
        if (r && *r) ++ok;
        // Scripts that write to their scope must not disturb the other threads.
        auto w = eval_expression_value(*engine, scope, "metrics.cpu = 0; metrics.ifaces[0].ifDescr = \"x\"; metrics.cpu");
        if (w && w->as_int() == 0) ++ok;
      }
    });
  }
  // Both the counter and the shared value are read only after every thread has ended. Each of the
  // 8 * 300 rounds adds two when both scripts succeed, 4800 in total.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8 * 300 * 2);
  // Every round set cpu to 0 and renamed the first interface in its own scope, so the old values
  // here show that those writes went to copies.
  EXPECT_EQ(shared.as_map().at("cpu").as_int(), 95);
  EXPECT_EQ(shared.as_map().at("ifaces").as_array()[0].as_map().at("ifDescr").as_string(), "eth0");
}

}  // namespace engines_test
}  // namespace corvantis::dsl
