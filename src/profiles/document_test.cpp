/*
 * Tests the profile document's JSON form from end to end: text is read into records and written
 * back, or its failure message is compared. Two helpers reduce each read to one string, so the
 * table rows are plain input and expected text. The cases fix what is filled in, what is skipped,
 * what is refused with which path, and what is let through for the save checks to judge.
 */
#include "profiles/document.hpp"

#include <gtest/gtest.h>

namespace corvantis::profiles {
namespace document_test {

// A failed read returns text starting with ERROR, which no expected document matches, so the
// reason shows up in the comparison's output.
std::string normalised(std::string_view body) {
  auto p = read_profile_file(body);
  if (!p) return "ERROR " + p.error().to_string();
  return profile_to_text(*p);
}

// The reverse of normalised: a body that reads when it should not gives "<read>", which matches no
// expected message.
std::string error_of(std::string_view body) {
  auto p = read_profile_file(body);
  if (p) return "<read>";
  return p.error().to_string();
}

// What the writer puts after metrics when a body leaves out the last four sections. Adding a
// member to one of them, or changing the order of the declared fields, means changing this text
// too.
constexpr std::string_view kEmptySections =
    R"("traps":{"bindings":{}},"syslog":{"bindings":{}},"service_checks":{"checks":[],"schedule":null,"history_retention_secs":null},"alerts":[])";

// The expected strings are compared whole, so they pin the order of members, the nulls for absent
// ones and the defaults. An added or moved field in the JSON descriptions shows up here.
TEST(ProfileDocument, ReadingNormalisesAndWritesEveryMemberInDeclaredOrder) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string want;
  };
  // The normalised start of most expected texts: priority 0 is filled in and profile comes before
  // match, even where the input has them the other way round. It ends in a comma, ready for
  // metrics.
  const std::string head = R"({"profile":{"name":"p","priority":0},"match":{"expression":"true"},)";
  // Name-keyed maps let the last duplicate win: "b" is given twice and ends as "1.9". In array
  // form a record's values follow its declared fields, so [[],null,7] is no checks, no schedule
  // and a retention of 7. The eight values of the alert end at its message, the last required
  // field, and the five after it take their defaults. A command with derive has no oid, so it is
  // read as a command and derive is skipped as an unknown key.
  const std::vector<Case> cases{
      {"only profile and match", R"({"match":{"expression":"true"},"profile":{"name":"p"}})",
       head + R"("metrics":{"poll":{}},)" + std::string(kEmptySections) + "}"},
      {"bare OID stays a string; detailed gets all eight members; names sorted, last duplicate wins",
       R"({"profile":{"name":"p"},"match":{"expression":"true"},"extra":[1,{"x":2}],"metrics":{"poll":{
           "b":"1.3.6.1.2.1.1.3.0","a":{"oid":"1.2","unknown":true},"b":"1.9"}}})",
       head +
           R"("metrics":{"poll":{"a":{"oid":"1.2","columns":null,"schedule":null,"history_retention_secs":null,"history_keep_last_success":true,"history_keep_last_attempt":true,"enabled":true,"derive":null},"b":"1.9"}},)" +
           std::string(kEmptySections) + "}"},
      {"command with derive loses derive; oid with command loses command; derive object form",
       R"({"profile":{"name":"p"},"match":{"expression":"true"},"metrics":{"poll":{
           "c":{"command":"show version","derive":"rate","enabled":false},
           "o":{"oid":"1.3","command":"ls","derive":{"delta":null},"columns":{"z":"2","a":"1"},"schedule":{"interval_secs":60}}}}})",
       head +
           R"("metrics":{"poll":{"c":{"command":"show version","schedule":null,"history_retention_secs":null,"history_keep_last_success":true,"history_keep_last_attempt":true,"enabled":false},"o":{"oid":"1.3","columns":{"a":"1","z":"2"},"schedule":{"interval_secs":60},"history_retention_secs":null,"history_keep_last_success":true,"history_keep_last_attempt":true,"enabled":true,"derive":"delta"}}},)" +
           std::string(kEmptySections) + "}"},
      {"array forms: document, sections, records shorter than their members",
       R"([{"name":"p","priority":-3},["true"],{},[{"t":[[["1.3.6.1.6.3.1.1.5.3"]]]}],[],[[],null,7],
           [["cpu","warning",null,null,"metrics.cpu > 90",null,null,"hot"]]])",
       R"({"profile":{"name":"p","priority":-3},"match":{"expression":"true"},"metrics":{"poll":{}},"traps":{"bindings":{"t":{"variants":[{"trap_oid":"1.3.6.1.6.3.1.1.5.3","varbinds":{},"key_expression":null}],"ttl_secs":null,"history_retention_secs":null}}},"syslog":{"bindings":{}},"service_checks":{"checks":[],"schedule":null,"history_retention_secs":7},"alerts":[{"name":"cpu","level":"warning","row_metric":null,"row_key_expression":null,"expression":"metrics.cpu > 90","deactivation_expression":null,"facts_expression":null,"message":"hot","clear_after_seconds":null,"activate_after_seconds":null,"flap_window_seconds":null,"flap_threshold":null,"enabled":true}]})"},
      {"service check protocol object form, level kept as written, two rules of one name in order",
       R"({"profile":{"name":"p"},"match":{"expression":"true"},
           "service_checks":{"checks":[{"name":"s","protocol":{"ssh":null},"port":22}]},
           "alerts":[{"name":"x","level":"Critical","expression":"true","message":"m2"},
                     {"name":"x","level":"info","expression":"false","message":"m1","flap_threshold":4294967295}]})",
       head +
           R"("metrics":{"poll":{}},"traps":{"bindings":{}},"syslog":{"bindings":{}},"service_checks":{"checks":[{"name":"s","protocol":"ssh","target":null,"port":22,"path":null,"expected_status":null,"body_contains":null,"timeout_ms":null,"enabled":true}],"schedule":null,"history_retention_secs":null},"alerts":[{"name":"x","level":"Critical","row_metric":null,"row_key_expression":null,"expression":"true","deactivation_expression":null,"facts_expression":null,"message":"m2","clear_after_seconds":null,"activate_after_seconds":null,"flap_window_seconds":null,"flap_threshold":null,"enabled":true},{"name":"x","level":"info","row_metric":null,"row_key_expression":null,"expression":"false","deactivation_expression":null,"facts_expression":null,"message":"m1","clear_after_seconds":null,"activate_after_seconds":null,"flap_window_seconds":null,"flap_threshold":4294967295,"enabled":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalised(c.body), c.want);
    // Normalised text reads back to itself.
    EXPECT_EQ(normalised(c.want), c.want);
  }
}

// The range cases use values their field type cannot hold: 2147483648 is one more than an i32 can
// take, and 4294967296 one more than a u32, whose largest value the test above accepts. The others
// are 300 for a u8 and 70000 for a u16.
TEST(ProfileDocument, FaultsNameTheMemberPathAndPosition) {
  // A valid start left open after a comma, so the section added by each row holds the only fault.
  const std::string ok_head = R"({"profile":{"name":"p"},"match":{"expression":"true"},)";
  struct Case {
    std::string body;
    std::string want_prefix;  // the message without its position, with the path
  };
  // A member given twice in a record is a fault, while a repeated name in a map is not. An array
  // form must reach the last required member: one value gives the profile but no match, so it
  // fails. The metric rows break the SNMP form in different ways, such as null for enabled, which
  // may be left out but not be null. They have no command either, so both object forms fail and
  // the path stops at the metric's key. An array is refused before any form is tried.
  const std::vector<Case> cases{
      {R"({"profile":{"name":"p"}})", "missing field `match`"},
      {R"({"profile":{"name":"p"},"match":{"expression":"a"},"match":{"expression":"b"}})", "duplicate field `match`"},
      {R"({"profile":{"name":"p","priority":2147483648},"match":{"expression":"a"}})",
       "profile.priority: invalid value: integer `2147483648`, expected i32"},
      {"[]", "invalid length 0, expected struct ProfileFile with 7 elements"},
      {R"([{"name":"p"}])", "invalid length 1, expected struct ProfileFile with 7 elements"},
      // Any fault inside a metric has one message, at the metric's key.
      {ok_head + R"("metrics":{"poll":{"cpu_load":{"oid":"1.3","derive":"Rate"}}}})",
       "metrics.poll.cpu_load: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("metrics":{"poll":{"m":{"oid":"1.3","enabled":null}}}})",
       "metrics.poll.m: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("metrics":{"poll":{"m":{"oid":"1.3","history_retention_secs":-1}}}})",
       "metrics.poll.m: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("metrics":{"poll":{"m":{"oid":1}}}})",
       "metrics.poll.m: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("metrics":{"poll":{"m":{"oid":"1","oid":"2"}}}})",
       "metrics.poll.m: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("metrics":{"poll":{"m":{"oid":"1","derive":{"delta":1}}}}})",
       "metrics.poll.m: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("metrics":{"poll":{"m":{"oid":"1","derive":{"delta":null,"rate":null}}}}})",
       "metrics.poll.m: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("metrics":{"poll":{"m":["1.3"]}}})",
       "metrics.poll.m: data did not match any variant of untagged enum MetricSpec"},
      {ok_head + R"("alerts":[{"name":"a","level":"x","expression":"true"}]})", "alerts[0]: missing field `message`"},
      {ok_head + R"("alerts":[{"name":"a","level":"x","expression":"t","message":"m","flap_threshold":4294967296}]})",
       "alerts[0].flap_threshold: invalid value: integer `4294967296`, expected u32"},
      {ok_head + R"("traps":{"bindings":{"linkDown":{"variants":[{}]}}}})",
       "traps.bindings.linkDown.variants[0]: missing field `trap_oid`"},
      {ok_head + R"("traps":{"bindings":{"b":{}}}})", "traps.bindings.b: missing field `variants`"},
      {ok_head + R"("syslog":{"bindings":{"b":{"variants":[{"pattern":"x","max_severity":300}]}}}})",
       "syslog.bindings.b.variants[0].max_severity: invalid value: integer `300`, expected u8"},
      {ok_head + R"("service_checks":{"checks":[{"name":"a","protocol":"tcp","port":1},{"name":"b","protocol":"HTTP","port":80}]}})",
       "service_checks.checks[1].protocol: unknown variant `HTTP`, expected one of `tcp`, `http`, `https`, `ssh`"},
      {ok_head + R"("service_checks":{"checks":[{"name":"a","protocol":"tcp"}]}})",
       "service_checks.checks[0]: missing field `port`"},
      {ok_head + R"("service_checks":{"checks":[{"name":"a","protocol":"tcp","port":70000}]}})",
       "service_checks.checks[0].port: invalid value: integer `70000`, expected u16"},
      {ok_head + R"("service_checks":{"schedule":{"every":5}}})",
       "service_checks.schedule: data did not match any variant of untagged enum Schedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = error_of(c.body);
    // Only the start is compared, because the position follows the message. The full text is
    // printed on a mismatch.
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << got;
    // The bodies have no line breaks, so the line is 1 in every row. The column is left open, so
    // rewording a body needs no recount.
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
}

// Reading checks types and ranges, not meaning. An empty variants list, an unbalanced pattern, a
// severity of 9 and two checks of one name all fit their fields, so they must arrive unchanged.
// The save check can then refuse them with its own message, as it does for empty trap variants.
TEST(ProfileDocument, ReadsLenientValuesThatValidationJudgesLater) {
  auto p = read_profile_file(R"({"profile":{"name":"p"},"match":{"expression":"x"},
      "traps":{"bindings":{"t":{"variants":[]}}},
      "syslog":{"bindings":{"s":{"variants":[{"pattern":"(","max_severity":9}]}}},
      "service_checks":{"checks":[{"name":"a","protocol":"tcp","port":1},{"name":"a","protocol":"tcp","port":2}]}})");
  // Has to be an assertion that stops the test, since the lines below dereference p.
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(p->traps.bindings.at("t").variants.empty());
  EXPECT_EQ(p->syslog.bindings.at("s").variants[0].max_severity, 9);
  EXPECT_EQ(p->service_checks.checks.size(), 2u);
  // The version is not among the described JSON members, so a body leaves it empty.
  EXPECT_TRUE(p->profile_version.empty());
}

// The value form sorts keys at each level, unlike the text form, which keeps the declared order:
// alerts comes first, and history_retention_secs comes before schedule. Absent members are still
// present as null, and a bare OID stays a string.
TEST(ProfileDocument, JsonValueHasTheSameMembersWithSortedKeys) {
  auto p = read_profile_file(R"({"profile":{"name":"p","priority":5},"match":{"expression":"true"},
      "metrics":{"poll":{"up":"1.3.6.1.2.1.1.3.0"}}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::write(profile_to_json_value(*p)),
            R"({"alerts":[],"match":{"expression":"true"},"metrics":{"poll":{"up":"1.3.6.1.2.1.1.3.0"}},"profile":{"name":"p","priority":5},"service_checks":{"checks":[],"history_retention_secs":null,"schedule":null},"syslog":{"bindings":{}},"traps":{"bindings":{}}})");
}

}  // namespace document_test
}  // namespace corvantis::profiles
