#include "profiles/profile_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "profiles/fingerprint.hpp"

namespace corvantis::profiles {
namespace profile_set_test {

ProfileFile profile(std::string name, std::int32_t priority, std::string expression) {
  ProfileFile p;
  p.profile.name = std::move(name);
  p.profile.priority = priority;
  p.match.expression = std::move(expression);
  p.profile_version = profile_fingerprint(p);
  return p;
}

struct Row;
struct Value {
  std::variant<std::int64_t, double, std::string, bool, std::vector<Row>> value;
};
struct Row {
  std::string index;
  std::map<std::string, Value> fields;
};
using Metrics = std::map<std::string, Value>;

std::string selected(const ProfileSet& set, std::string_view ip, Metrics metrics = {},
                     std::vector<std::string>* failures = nullptr) {
  ProfileSet::MatchFailed failed;
  if (failures)
    failed = [failures](const ProfileFile& p, std::string_view error) {
      failures->push_back(p.profile.name + ": " + std::string(error));
    };
  auto r = set.select(ip, std::nullopt, true, metrics, failed);
  return r ? r->profile.name : "<none>";
}

TEST(ProfileSet, SelectsTheFirstMatchInPriorityOrderTiesInListOrder) {
  auto set = build_profile_set({profile("low", 10, "true"), profile("tie-a", 20, "facts.ip == \"10.0.0.1\""),
                                profile("tie-b", 20, "metrics.sys.contains(\"Cisco\")"),
                                profile("high", 30, "facts.snmp_ok && facts.ping_ok == ()")});
  EXPECT_EQ(selected(*set, "10.0.0.9"), "high");
  set->replace({profile("low", 10, "true"), profile("tie-a", 20, "facts.ip == \"10.0.0.1\""),
                profile("tie-b", 20, "metrics.sys.contains(\"Cisco\")")});
  EXPECT_EQ(selected(*set, "10.0.0.1", {{"sys", {std::string("Cisco IOS")}}}), "tie-a");
  EXPECT_EQ(selected(*set, "10.0.0.2", {{"sys", {std::string("Cisco IOS")}}}), "tie-b");
  // A missing metric: `contains` on unit is false, not an error.
  EXPECT_EQ(selected(*set, "10.0.0.2"), "low");
  set->replace({});
  EXPECT_EQ(selected(*set, "10.0.0.2"), "<none>");
}

// A profile whose expression fails does not match the device; the profiles after it are still
// tried, and the caller is told which profile failed and why.
TEST(ProfileSet, AFaultyExpressionDoesNotMatchAndTheWalkGoesOn) {
  struct Case {
    std::string expression;
    std::string want_error_prefix;
  };
  const std::vector<Case> cases{
      {"1", "bad: Output type incorrect: i64 (expecting bool)"},
      {"(", "bad: "},
      {"loop {}", "bad: "},
      {"nope", "bad: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto set = build_profile_set({profile("fallback", 1, "true"), profile("never", 3, "false"),
                                  profile("bad", 5, c.expression)});
    std::vector<std::string> failures;
    EXPECT_EQ(selected(*set, "10.0.0.1", {}, &failures), "fallback");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].substr(0, c.want_error_prefix.size()), c.want_error_prefix) << failures[0];
    EXPECT_GT(failures[0].size(), std::string("bad: ").size());
    // Alone, it matches nothing; without a listener it is skipped silently.
    set->replace({profile("bad", 5, c.expression)});
    EXPECT_EQ(selected(*set, "10.0.0.1"), "<none>");
  }
}

TEST(ProfileSet, GetFindsTheFirstRecordOfANameByteForByte) {
  auto a = profile("core", 1, "true");
  auto b = profile("core", 5, "false");
  auto set = build_profile_set({a, b, profile("edge", 0, "true")});
  ASSERT_NE(set->get("core"), nullptr);
  EXPECT_EQ(set->get("core")->match.expression, "false");  // first in matching order
  EXPECT_EQ(set->get("Core"), nullptr);
  EXPECT_EQ(set->get(""), nullptr);
  // A handle stays valid and unchanged after a replace.
  auto held = set->get("edge");
  set->replace({profile("edge", 0, "1 == 1")});
  EXPECT_EQ(held->match.expression, "true");
  EXPECT_EQ(set->get("edge")->match.expression, "1 == 1");
  EXPECT_EQ(set->get("core"), nullptr);
}

// Lookups in long lists go through a hash table: every name of a thousand, repeated names and
// names that share prefixes and hashes' low bits must still find their own first record.
TEST(ProfileSet, GetFindsEveryNameOfALongList) {
  std::vector<ProfileFile> list;
  for (int i = 0; i < 1000; ++i) list.push_back(profile("p" + std::to_string(i), i % 7, "true"));
  for (int i = 0; i < 1000; i += 10) list.push_back(profile("p" + std::to_string(i), 100, "false"));
  auto set = build_profile_set(list);
  EXPECT_EQ(set->snapshot()->by_name.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const auto name = "p" + std::to_string(i);
    const auto got = set->get(name);
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(got->profile.name, name);
    // The repeated names' higher-priority records come first in matching order.
    EXPECT_EQ(got->match.expression, i % 10 == 0 ? "false" : "true") << name;
  }
  for (const char* missing : {"p1000", "p", "P1", "p01", "p1 "}) EXPECT_EQ(set->get(missing), nullptr) << missing;
  auto empty = build_profile_set({});
  EXPECT_EQ(empty->get("p1"), nullptr);
  EXPECT_EQ(empty->get(""), nullptr);
}

TEST(ProfileSet, FingerprintFollowsTheInstalledList) {
  std::vector<ProfileFile> list{profile("b", 1, "true"), profile("a", 2, "false")};
  auto set = build_profile_set(list);
  EXPECT_EQ(set->fingerprint(), profile_set_fingerprint(list));
  set->replace({});
  EXPECT_EQ(set->fingerprint(), "");
}

TEST(ProfileSet, CompileCheckUsesTheMatchEngine) {
  auto set = build_profile_set({});
  EXPECT_EQ(compile_match_expression(*set, "facts.ip == \"x\""), std::nullopt);
  auto e = compile_match_expression(*set, "facts.ip ==");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("line 1"), std::string::npos) << *e;
}

// Readers select and look up while reloads swap lists; every answer comes from one whole
// list. Run under ThreadSanitizer to see the swap is race-free.
TEST(ProfileSet, ReadersRunWhileReloadsSwap) {
  // Generation g installs profiles "g<g>-0".."g<g>-9", all matching; the first (highest
  // priority) is "g<g>-9". A selection must name the top profile of one generation.
  auto generation = [](int g) {
    std::vector<ProfileFile> out;
    for (int i = 0; i < 10; ++i) out.push_back(profile("g" + std::to_string(g) + "-" + std::to_string(i), i, "true"));
    return out;
  };
  auto set = build_profile_set(generation(0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> selections{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      Metrics none;
      while (!stop.load()) {
        auto snap = set->snapshot();
        auto r = set->select("10.0.0.1", std::nullopt, std::nullopt, none);
        if (!r) {
          ++bad;
          continue;
        }
        const auto& name = r->profile.name;
        if (name.size() < 4 || name.substr(name.size() - 2) != "-9") ++bad;
        auto same = set->get(name);
        // Found unless a reload replaced that generation in between.
        if (same && same->profile.name != name) ++bad;
        if (snap->ordered.size() != 10 || snap->by_name.size() != 10) ++bad;
        ++selections;
      }
    });
  }
  for (int g = 1; g <= 200; ++g) set->replace(generation(g));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(selections.load(), 0);
  EXPECT_EQ(set->get("g200-9")->profile.priority, 9);
}

}  // namespace profile_set_test
}  // namespace corvantis::profiles
