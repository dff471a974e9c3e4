/*
 * Table-driven tests fix the refusal texts, the order of checks and the boundary values of the
 * profile rules. Binding, derived-name and staleness cases are written as JSON sections, wrapped
 * in a minimal profile and parsed by the document reader, so the rules see what a real document
 * would give them. Times are fixed points passed in as arguments, so results do not depend on when
 * the tests run. The local value and row structs carry just the fields that the templates under
 * test read or set.
 */
#include "profiles/validation.hpp"

#include <gtest/gtest.h>

namespace corvantis::profiles {
namespace validation_test {

// The sections follow a comma, so they must be non-empty and have no trailing comma. A document
// that does not parse is recorded as a failure and yields an empty profile, so the calling test
// goes on.
ProfileFile read(std::string_view sections) {
  auto p = read_profile_file(R"({"profile":{"name":"p"},"match":{"expression":"true"},)" + std::string(sections) +
                             "}");
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : ProfileFile{};
}

// Begins with the quote that closes the offending key; the case supplies the text up to and
// including that key.
constexpr std::string_view kBackwards =
    "\" looks like an OID \xE2\x80\x94 varbinds maps field name -> OID (e.g. {\"if_index\": "
    "\"1.3.6.1.2.1.2.2.1.1\"}), not the reverse; this looks like the map was written backwards";

TEST(ProfileValidation, TrapBindings) {
  struct Case {
    std::string traps;
    std::optional<std::string> want;
  };
  // The first case lists b before a in the JSON, yet a is checked first and passes. A key
  // expression of a blank and a tab counts as absent, so empty varbinds are accepted. In the last
  // case the key "1" has a single part and is not taken for an OID.
  const std::vector<Case> cases{
      {R"({"b":{"variants":[]},"a":{"variants":[{"trap_oid":"1"}]}})", "traps.bindings.b: variants must not be empty"},
      // Two faulty bindings: the one whose name sorts first.
      {R"({"z":{"variants":[]},"m":{"variants":[]}})", "traps.bindings.m: variants must not be empty"},
      {R"({"t":{"variants":[{"trap_oid":"1","key_expression":" \t"}]}})", std::nullopt},
      {R"({"t":{"variants":[{"trap_oid":"1"},{"trap_oid":"1","key_expression":"varbinds.if_index"}]}})",
       "traps.bindings.t.variants[1]: key_expression is set but varbinds is empty \xE2\x80\x94 a per-entity key can "
       "only be computed from the device's own varbinds, not invented"},
      {R"({"t":{"variants":[{"trap_oid":"1","varbinds":{"1.3.6.1.2.1.2.2.1.1":"if_index"}}]}})",
       "traps.bindings.t.variants[0]: varbinds key \"1.3.6.1.2.1.2.2.1.1" + std::string(kBackwards)},
      {R"({"t":{"variants":[{"trap_oid":"1","varbinds":{"if_index":"1.3.6.1.2.1.2.2.1.1","1":"x"}}]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traps);
    EXPECT_EQ(validate_trap_bindings(read(R"("traps":{"bindings":)" + c.traps + "}").traps.bindings), c.want);
  }
}

TEST(ProfileValidation, OidShapedTexts) {
  for (auto t : {"1.3.6", "10.20", "0.0"}) EXPECT_TRUE(is_oid_shaped(t)) << t;
  // The last text has two parts of digits outside ASCII, which must not count as digits.
  for (auto t : {"1", ".1.3", "1..3", "if.1", "1.3a", "1.3.", "", "١.٢"}) EXPECT_FALSE(is_oid_shaped(t)) << t;
}

TEST(ProfileValidation, SyslogBindings) {
  struct Case {
    std::string variants;
    // Only the start is compared, because an invalid pattern's message ends in the pattern
    // compiler's own words.
    std::optional<std::string> want_prefix;
  };
  const std::vector<Case> cases{
      {R"([])", "syslog.bindings.s: variants must not be empty"},
      {R"([{"pattern":"fail (?<user>\\w+) \\d+","max_severity":7,"facility":23}])", std::nullopt},
      {R"([{"pattern":"x"},{"pattern":"(unclosed"}])", "syslog.bindings.s.variants[1]: invalid pattern: missing )"},
      {R"([{"pattern":"x","max_severity":8}])", "syslog.bindings.s.variants[0]: max_severity must be 0..=7"},
      {R"([{"pattern":"x","facility":24}])", "syslog.bindings.s.variants[0]: facility must be 0..=23"},
      // The pattern is checked before the numbers.
      {R"([{"pattern":"(","facility":24}])", "syslog.bindings.s.variants[0]: invalid pattern: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variants);
    auto got = validate_syslog_bindings(read(R"("syslog":{"bindings":{"s":{"variants":)" + c.variants + "}}}").syslog.bindings);
    // Stops the test on a mismatch, so the prefix is not read when the case expects no fault.
    ASSERT_EQ(got.has_value(), c.want_prefix.has_value()) << got.value_or("<none>");
    if (got) {
      EXPECT_EQ(got->substr(0, c.want_prefix->size()), *c.want_prefix) << *got;
    }
  }
}

TEST(ProfileValidation, DerivedNamesMustNotCollide) {
  EXPECT_EQ(derived_metric_names(read(R"("metrics":{"poll":{"if_in":{"oid":"1","derive":"rate"},"if_in_rate":"2"}})").metrics.poll),
            "metrics.poll.if_in: derive=Rate would compute a derived metric named \"if_in_rate\", which collides with "
            "another metric already declared under that name");
  EXPECT_EQ(derived_metric_names(read(R"("metrics":{"poll":{"if_in":{"oid":"1","derive":"delta"},"if_in_rate":"2"}})").metrics.poll),
            std::nullopt);
  // The colliding x_delta is an SSH command metric, which shows that any form of metric can take
  // the name. The first 32 characters reach just past the kind, "Delta".
  EXPECT_EQ(derived_metric_names(read(R"("metrics":{"poll":{"x":{"oid":"1","derive":"delta"},"x_delta":{"command":"show"}}})").metrics.poll)
                ->substr(0, 32),
            "metrics.poll.x: derive=Delta wou");
}

// An integer literal such as 100 selects the int64 alternative, since a conversion to double would
// narrow; 1.0 selects double.
struct Value {
  std::variant<std::int64_t, double, std::string, bool> value;
};

TEST(ProfileValidation, DerivedValues) {
  using namespace std::chrono;
  const TimePoint t0{seconds(1000)};
  struct Case {
    DeriveKind kind;
    std::optional<Value> prev;
    std::optional<TimePoint> prev_at;
    Value cur;
    TimePoint cur_at;
    std::optional<std::variant<std::int64_t, double>> want;
  };
  // A rise of 60 over 30 s gives a rate of 2.0 and a delta of 60; 3 over 1.5 s is again 2.0. A gap
  // of 500 microseconds truncates to 0 ms and gives nothing, even for a delta. The span from
  // INT64_MIN to INT64_MAX does not fit in 64 bits, so it gives nothing either.
  const std::vector<Case> cases{
      {DeriveKind::Rate, Value{100}, t0, Value{160}, t0 + seconds(30), 2.0},
      {DeriveKind::Delta, Value{100}, t0, Value{160}, t0 + seconds(30), std::int64_t{60}},
      {DeriveKind::Delta, Value{100}, t0, Value{90}, t0 + seconds(30), std::nullopt},
      {DeriveKind::Delta, Value{100}, t0, Value{101}, t0 + microseconds(500), std::nullopt},
      {DeriveKind::Rate, Value{100}, t0, Value{101}, t0, std::nullopt},
      {DeriveKind::Rate, std::nullopt, t0, Value{101}, t0 + seconds(1), std::nullopt},
      {DeriveKind::Rate, Value{100}, std::nullopt, Value{101}, t0 + seconds(1), std::nullopt},
      {DeriveKind::Rate, Value{1.0}, t0, Value{101}, t0 + seconds(1), std::nullopt},
      {DeriveKind::Delta, Value{INT64_MIN}, t0, Value{INT64_MAX}, t0 + seconds(1), std::nullopt},
      {DeriveKind::Rate, Value{0}, t0, Value{3}, t0 + milliseconds(1500), 2.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto got = derived_metric_value(c.kind, c.prev, c.prev_at, c.cur, c.cur_at);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // The expected alternative also fixes the result's type: std::get throws if a rate came back
    // as an integer or a delta as a double. Exact comparison works because 60/30 and 3/1.5 are
    // exact in binary.
    if (std::holds_alternative<double>(*c.want))
      EXPECT_EQ(std::get<double>(got->value), std::get<double>(*c.want));
    else
      EXPECT_EQ(std::get<std::int64_t>(got->value), std::get<std::int64_t>(*c.want));
  }
  EXPECT_EQ(derived_metric_name("if_in", DeriveKind::Rate), "if_in_rate");
}

TEST(ProfileValidation, EffectiveKeyExpression) {
  TrapEventSpec t;
  EXPECT_EQ(effective_key_expression(t), std::nullopt);
  // The leading bytes are a no-break space in UTF-8, so trimming ASCII blanks alone would fail
  // here.
  t.key_expression = "\xC2\xA0 facts.ip\n";
  EXPECT_EQ(effective_key_expression(t), "facts.ip");
  SyslogEventSpec s;
  s.key_expression = "   ";
  EXPECT_EQ(effective_key_expression(s), std::nullopt);
}

TEST(ProfileValidation, SshCommands) {
  const std::string shell = "metrics.poll.m: SSH command contains disallowed shell syntax";
  const std::string verb = "metrics.poll.m: SSH command must start with a read-only allowlisted verb";
  struct Case {
    std::string command;
    std::optional<std::string> want;
  };
  // "show " plus 251 letters is exactly 256 bytes and passes; 257 letters fail on length before
  // the verb is looked at. The no-break space in the last case ends the first word just as a plain
  // space does.
  const std::vector<Case> cases{
      {"show version", std::nullopt},
      {"SHOW interfaces", std::nullopt},
      {"display current-configuration", std::nullopt},
      {"show version\n", std::nullopt},
      {"  ip route", std::nullopt},
      {"show run | include x", shell},
      {"show version; reload", shell},
      {"", shell},
      {" \t", shell},
      {std::string(257, 'a'), shell},
      {"show " + std::string(251, 'a'), std::nullopt},
      {"show $(x)", shell},
      {"show `x`", shell},
      {"show > f", shell},
      {"reboot now", verb},
      {"configure terminal", verb},
      {"showrun", verb},
      {"show\xC2\xA0version", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ssh_command_error("m", c.command), c.want);
  }
}

struct CurrentRow {
  std::string name;
  std::optional<bool> enabled_override;
  TimePoint last_attempt_at;
};

TEST(ProfileValidation, StaleMetrics) {
  using namespace std::chrono;
  // The name "absent" gets no row below, so it must not be reported. The "cal" schedule is not
  // periodic, so its age is ignored.
  auto p = read(R"("metrics":{"poll":{
      "bare":"1.3","every60":{"oid":"1","schedule":{"interval_secs":60}},"zero":{"oid":"1","schedule":{"interval_secs":0}},
      "cal":{"oid":"1","schedule":{"time":"01:00"}},"off":{"oid":"1","enabled":false},"overridden":"1.4","absent":"1.5"}})");
  const TimePoint now{seconds(100000)};
  // "every60" is 1 ms past its limit of 120 s. An interval of 0 counts as 1 s, so "zero" has a
  // limit of 2 s and is stale at 3 s. The rows 1000 hours old would be stale by age and are left
  // out for other reasons.
  const std::vector<CurrentRow> rows{
      {"bare", std::nullopt, now - seconds(30)},          // fallback 15: 30 is not > 30
      {"every60", std::nullopt, now - seconds(120) - milliseconds(1)},
      {"zero", std::nullopt, now - seconds(3)},
      {"cal", std::nullopt, now - hours(1000)},
      {"off", std::nullopt, now - hours(1000)},
      {"overridden", false, now - hours(1000)},
  };
  EXPECT_EQ(stale_metric_names(p, rows, now, 15), (std::vector<std::string>{"every60", "zero"}));
  auto fresher = rows;
  // Exactly 120 s is not over the limit, so "every60" drops out, while "bare" at 31 s passes its
  // limit of 30 s and comes in.
  fresher[1].last_attempt_at = now - seconds(120);
  fresher[0].last_attempt_at = now - seconds(31);
  EXPECT_EQ(stale_metric_names(p, fresher, now, 15), (std::vector<std::string>{"bare", "zero"}));
}

}  // namespace validation_test
}  // namespace corvantis::profiles
