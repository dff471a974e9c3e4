// The operation limit bounds the cost of an evaluation whatever the size of its values: work
// that grows with the data it reads or builds costs operations in proportion, and scripts
// that handle ordinary data are not held back by it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rhai/engine.hpp"

namespace corvantis::rhai {
namespace operation_costs_test {

// The limits the alert engine runs with.
Engine limited_engine() {
  Engine e;
  e.set_max_operations(50'000);
  e.set_max_string_size(1 << 20);
  e.set_max_array_size(10'000);
  e.set_max_map_size(50'000);
  e.on_print([](std::string_view) {});
  e.on_debug([](std::string_view, Position) {});
  return e;
}

// Values as large as those limits allow, as a host hands them to a script.
Scope largest_values() {
  Scope scope;
  scope.push("s", Value(std::string(1'000'000, 'y')));
  scope.push("t", Value(std::string(1'000'000, 'y')));  // equal to `s`, stored apart
  Array words, words2, nums;
  for (int i = 0; i < 10'000; ++i) {
    char w[16];
    std::snprintf(w, sizeof w, "w%09d", i);  // 10 characters each
    words.push_back(Value(w));
    words2.push_back(Value(w));
    nums.push_back(Value(i));
  }
  scope.push("words", Value(std::move(words)));
  scope.push("words2", Value(std::move(words2)));
  scope.push("nums", Value(std::move(nums)));
  Map m, m2;
  for (int i = 0; i < 9'000; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "key%07d", i);
    m.emplace(k, Value(i));
    m2.emplace(k, Value(i));
  }
  scope.push("m", Value(std::move(m)));
  scope.push("m2", Value(std::move(m2)));
  scope.push("b", Value(Blob(10'000, 7)));
  return scope;
}

// Sanitizers slow every step several times over; the bound is about this machine's class, not
// theirs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kBound = std::chrono::seconds(20);
#else
constexpr auto kBound = std::chrono::seconds(2);
#endif

TEST(OperationCosts, RunawayLoopsOverTheLargestValuesEndWithinSeconds) {
  const Engine e = limited_engine();
  const char* cases[] = {
      // Text of a million bytes.
      "let s = \"y\"; s.pad(1000000, \"y\"); loop { s.replace(\"y\", \"y\"); }",
      "loop { s.to_upper(); }",
      "loop { s.to_lower(); }",
      "loop { s.make_upper(); }",
      "loop { s.len(); }",
      "loop { s[999999]; }",
      "loop { s.contains(\"x\"); }",
      "loop { s.index_of(\"x\"); }",
      "loop { \"x\" in s; }",
      "loop { s.starts_with(t); }",
      "loop { s.sub_string(1); }",
      "loop { s.crop(0); }",
      "loop { s.split(\"x\"); }",
      "loop { s.split_rev(\"x\"); }",
      "loop { s.remove(\"x\"); }",
      "loop { s.to_string(); }",
      "loop { s.to_debug(); }",
      "loop { `${s}`; }",
      "loop { s + \"\"; }",
      "loop { s - \"x\"; }",
      "loop { s == t; }",
      "loop { s < t; }",
      "loop { let c = s; c += \"y\"; }",
      "loop { let c = s; c.trim(); }",
      "loop { let c = s; c[0] = 'z'; }",
      "loop { print(s); }",
      "loop { Fn(s); }",
      "loop { try { throw s; } catch { } }",
      "loop { try { parse_int(s); } catch { } }",
      // A list of 10,000 texts of 10 characters, and one of 10,000 numbers.
      "loop { words.to_string(); }",
      "loop { words.to_debug(); }",
      "loop { words + []; }",
      "loop { words == words2; }",
      "loop { words.contains(\"zz\"); }",
      "loop { words.index_of(\"zz\"); }",
      "loop { \"zz\" in words; }",
      "loop { words.extract(0); }",
      "loop { words.sort(); }",
      "loop { words.sort_desc(); }",
      "loop { words.reverse(); }",
      "loop { words.dedup(); }",
      "loop { words.retain(0..10000); }",
      "loop { words.splice(0, 1, [\"x\"]); }",
      "loop { words.shift(); words.push(\"w\"); }",
      "loop { words.map(Fn(\"len\")); }",
      "loop { words.filter(Fn(\"is_empty\")); }",
      "loop { let c = words; c.pop(); }",
      "loop { let c = words; c[0] = 1; }",
      // Each change is followed by a check of the whole variable against the size limits.
      "loop { words[0] = \"x\"; }",
      "loop { words.pop(); words.push(\"w\"); }",
      "loop { m.x = 1; }",
      "loop { nums.to_string(); }",
      "loop { nums.sort(); }",
      "loop { let c = []; c.append(nums); }",
      "let w = #{l: nums}; loop { w.l.reverse(); }",
      // A map of 9,000 entries.
      "loop { m.keys(); }",
      "loop { m.values(); }",
      "loop { m.to_string(); }",
      "loop { m + #{}; }",
      "loop { m == m2; }",
      "loop { let c = m; c.x = 1; }",
      "loop { let c = #{}; c.mixin(m); }",
      // A blob of 10,000 bytes.
      "loop { b.to_array(); }",
      "loop { b.as_string(); }",
      "loop { b.contains(300); }",
      "loop { blob(10000); }",
      "loop { let c = blob(); c.append(b); }",
      "loop { let c = b; c[0] = 1; }",
  };
  for (const char* script : cases) {
    // The best of three runs: a loaded machine may hold one run up for a moment, while a
    // loop that the limit does not bound takes minutes every time.
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3 && best >= kBound; ++run) {
      Scope scope = largest_values();
      auto start = std::chrono::steady_clock::now();
      auto r = e.eval(script, scope);
      best = std::min(best, std::chrono::steady_clock::now() - start);
      ASSERT_FALSE(r.has_value()) << script;
      ASSERT_EQ(r.error().kind, ErrorKind::TooManyOperations) << script << ": " << r.error().text();
      EXPECT_TRUE(r.error().text().starts_with("Too many operations (line 1, position ")) << r.error().text();
    }
    EXPECT_LT(best, kBound) << script << " took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(best).count() << " ms";
  }
}

// What the size of the data adds is charged only where work grows with it: calls that read a
// large value without copying it, values changed in place, and small values cost one step.
TEST(OperationCosts, OrdinaryWorkOnLargeValuesFits) {
  const Engine e = limited_engine();
  struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"let n = 0; for i in 0..1000 { n += words.len() + m.len() + b.len() + s.bytes(); } n", "1029000000"},
      {"let n = 0; for i in 0..1000 { n += words[i].len(); } n", "10000"},
      {"let n = 0; for i in 0..1000 { if m.contains(`key${i + 1000000}`) { n += 1; } } n", "0"},
      // A list inside a map grows in place, not by a copy per element.
      {"let w = #{l: []}; for i in 0..5000 { w.l.push(i); } w.l.len()", "5000"},
      {"let w = [[]]; for i in 0..5000 { w[0].push(i); } w[0].len()", "5000"},
      // A copy shared with another variable is made once, on the first write.
      {"let c = words; for i in 0..2000 { c.pop(); } let r = [c.len(), words.len()]; r", "[8000, 10000]"},
      {"let x = s.sub_string(0, 5); x.to_upper()", "\"YYYYY\""},
  };
  for (const auto& c : cases) {
    Scope scope = largest_values();
    auto r = e.eval(c.script, scope);
    ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().text();
    EXPECT_EQ(r->to_debug(), c.expected) << c.script;
  }
}

std::string read_sample(const std::string& name) {
  std::ifstream in(std::filesystem::path(CORVANTIS_RHAI_TESTDATA) / "samples" / (name + ".rhai"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Sample {
  const char* name;
  std::size_t count;                 // how many times the script prints
  std::vector<std::string> printed;  // lines it prints, in this order (lines with run times left out)
};
void PrintTo(const Sample& sample, std::ostream* os) { *os << sample.name; }

// Scripts that exercise the language the way monitoring scripts do run to their end at a limit
// of five billion operations, printing what they compute; each is a test of its own, so the long
// ones run side by side. The figures were worked out apart from the interpreter, as noted.
class LanguageSamples : public ::testing::TestWithParam<Sample> {};

TEST_P(LanguageSamples, RunToTheirEnd) {
  const Sample& sample = GetParam();
  std::string text = read_sample(sample.name);
  ASSERT_FALSE(text.empty()) << sample.name;
  Engine e;
  e.set_max_operations(5'000'000'000);
  std::vector<std::string> printed;
  e.on_print([&printed](std::string_view line) { printed.emplace_back(line); });
  Scope scope;
  auto r = e.eval(text, scope);
  ASSERT_TRUE(r.has_value()) << sample.name << ": " << r.error().text();
  std::string all;
  for (const auto& l : printed) all += l + "\n";
  EXPECT_EQ(printed.size(), sample.count) << sample.name << " printed:\n" << all;
  auto from = printed.begin();
  for (const auto& line : sample.printed) {
    auto at = std::find(from, printed.end(), line);
    EXPECT_NE(at, printed.end()) << sample.name << " did not print " << line << " (in this order); it printed:\n"
                                 << all;
    if (at != printed.end()) from = at + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    OperationCosts, LanguageSamples,
    ::testing::Values(
        // A tree of 1 + 3 + ... + 3^12 = (3^13 - 1) / 2 = (1594323 - 1) / 2 devices, one call each;
        // a fourth line would report a miscount.
        Sample{"subtree_sizes", 3, {"Walking a 3-way tree 12 levels deep, 3 times", "Devices in the tree: 797161"}},
        // Rows 0 to 5 (the break follows the 7), each paired with the five cells that are not
        // numbers above 100 (250 and 1500.5 are skipped): 30 pairs, then 8, 5 and 2. Unit shows
        // as nothing, a character as itself.
        Sample{"mixed_walk",
               33,
               {"(0, 0) = (sw-core-1, )", "(0, 1) = (sw-core-1, k)", "(0, 3) = (sw-core-1, 17)",
                "(0, 4) = (sw-core-1, down)", "(0, 5) = (sw-core-1, 0.25)", "(2, 3) = (99.5, 17)",
                "(3, 4) = (false, down)", "(4, 0) = (A, )", "(5, 5) = (7, 0.25)", "ttl 8", "ttl 5", "ttl 2"}},
        // 1000 rounds of 0 + 1 + ... + 999 = 1000 * 499500.
        Sample{"counter_totals", 4, {"Storing 1000000 readings...", "Packets in all intervals = 499500000"}},
        // Eight groups of 1 + 2 + ... + 128 = 8 * 255; closures that all saw the last port (63)
        // would give 64 * 128 = 8192.
        Sample{"deferred_checks", 2, {"Running 64 deferred checks...", "Weighted total = 2040 (expected 2040)"}},
        // (1000 - 380) * 1000 through the first branch, (1240 - 1000) * 1000 through the second.
        Sample{"headroom", 2, {"Spare on the uplink: 620000 kbit/s", "Dropped in a burst: 240000 kbit/s"}},
        // edge-2 keeps its own name, load and setter: 2 busy cores of 2 are 100 %.
        Sample{"device_object", 3, {"edge-1 load 75%", "edge-2 load 100%", "Last change: edge-2 -> 100"}},
        // 1518 * 4 - (72 / 8) % 5 = 6072 - 4; 2 + 3 * 16.
        Sample{"link_budget", 2, {"6068", "50"}},
        // Idle: the seconds up to a million with no factor from 2 to 20, i.e. none of the eight
        // primes up to 19: 171021 by inclusion and exclusion over their products (a million *
        // 1/2 * 2/3 * 4/5 * ... * 18/19 is about 171024). Busiest: 720720 = 2^4 * 3^2 * 5 * 7 * 11 * 13, the least multiple of 2..16,
        // which 18 and 20 divide too but 17 and 19 do not: 17 groups.
        Sample{"poll_schedule", 3, {"Idle seconds: 171021 of 1000000", "Busiest second: 720720 with 17 polls"}},
        Sample{"countdown", 2, {"Polls left: 0"}},
        // The banner holds 1 + 17 + 1 code points; three from the end is the 0 of eth0. A
        // literal in backticks keeps its backslashes; a continued line drops the next line's
        // indent.
        Sample{"device_labels",
               14,
               {"sw-core-1", "rack 4\nunit 12 \\ rear", "port Gi0/1", "warning sign: \u26A0", "antenna: \U0001F4E1",
                "edge-7", "true", "false", "VLAN 42", "characters: 19", "Fixed: \u26A0 link down: eth3 \U0001F50C",
                "Note: the uplink of this site runs over a leased line",
                "ports:\n    Gi0/1 \"uplink\" \\t\\x20\n    Gi0/2 \"spare\"", "Site FRA-R4 holds 48 ports"}},
        // 8 sites * 25 racks * 6 roles * 120 units = 144000 distinct names; serials 0..143999 add
        // up to 143999 * 144000 / 2.
        Sample{"inventory_map",
               3,
               {"Building the inventory...",
                "Devices: 144000, sum of serials = 10367928000, left after removal: 0"}},
        // Exact values win over the ranges that hold them (1, 2); 1000 is outside 0..=100.
        Sample{"status_switch",
               12,
               {"up", "down", "Percentile: 99.9", "dormant: waiting for traffic", "Odd queue depth: 5",
                "Even queue depth: 42", "Unclassified <1000> of type i64", "Unclassified <q> of type char",
                "Unclassified <false> of type bool", "Even queue depth: 64", "Odd queue depth: 33",
                "Unclassified <> of type ()"}},
        Sample{"poll_errors",
               4,
               {"polled 10.0.0.1", "skipped: no address to poll", "polled 10.0.0.3", "failures: 1, rethrown: 42"}},
        Sample{"backoff", 6, {"1", "2", "4", "8", "16", "32"}}),
    [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });

}  // namespace operation_costs_test
}  // namespace corvantis::rhai
