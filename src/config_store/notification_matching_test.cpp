/*
 * Checks rule matching against fixed instants, devices and ids, mostly through tables whose rows
 * pair an input with the wanted answer. Each test builds its own rules and calls one of the
 * functions under test, with the combined match used to show how level, scope and time work
 * together. Small helpers turn texts into ids, instants and times of day, and the shared constants
 * are made with them before the tests run. Because the current time is an argument, no result
 * depends on the clock.
 */
#include "config_store/notification_matching.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

namespace corvantis::config_store {
namespace notification_matching_test {

using alerts::Alert;
using alerts::AlertState;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Throws on a malformed text; for the constants below that would end the program before any test
// starts.
Uuid uuid(const char* text) { return boost::uuids::string_generator()(text); }
const Uuid kA = uuid("11111111-1111-4111-8111-111111111111");
const Uuid kB = uuid("22222222-2222-4222-8222-222222222222");
const Uuid kRole1 = uuid("33333333-3333-4333-8333-333333333333");
const Uuid kRole3 = uuid("44444444-4444-4444-8444-444444444444");
const Uuid kRole3b = uuid("55555555-5555-4555-8555-555555555555");
const Uuid kUser = uuid("66666666-6666-4666-8666-666666666666");

// `value()` throws when the text does not parse, so a mistyped instant stops the test instead of
// being compared as some other time.
TimePoint at(std::string_view rfc3339) { return json::parse_rfc3339(rfc3339).value(); }
TimeOfDay tod(std::string_view text) { return parse_time_of_day(text).value(); }

// 2026-12-14 is a Monday.
const TimePoint kMondayNoon = at("2026-12-14T12:00:00Z");

// Warning against Warning must pass, which pins the threshold as inclusive, and Critical against a
// Warning minimum shows that higher levels pass too.
TEST(NotificationMatching, LevelThresholdThenScopeThenWindow) {
  struct Case {
    AlertLevel min, level;
    bool want;
  };
  const Case cases[] = {
      {AlertLevel::Critical, AlertLevel::Warning, false}, {AlertLevel::Critical, AlertLevel::Critical, true},
      {AlertLevel::Warning, AlertLevel::Info, false},     {AlertLevel::Warning, AlertLevel::Warning, true},
      {AlertLevel::Warning, AlertLevel::Critical, true},  {AlertLevel::Info, AlertLevel::Info, true},
  };
  for (const auto& c : cases) {
    // Scope lists and time bounds stay empty, so those two tests let the alert through and the
    // level alone decides the result.
    NotificationRule rule;
    rule.min_level = c.min;
    EXPECT_EQ(matches(rule, "10.0.0.1", std::nullopt, kA, c.level, kMondayNoon), c.want)
        << static_cast<int>(c.min) << " " << static_cast<int>(c.level);
  }
  // Each of the other two tests can veto a level that passes; `enabled` plays no part.
  NotificationRule scoped;
  scoped.profiles = {"core"};
  EXPECT_FALSE(matches(scoped, "10.0.0.1", "edge", kA, AlertLevel::Critical, kMondayNoon));
  NotificationRule sunday;
  sunday.days_of_week = {"Sun"};
  EXPECT_FALSE(matches(sunday, "10.0.0.1", std::nullopt, kA, AlertLevel::Critical, kMondayNoon));
  // Only the listed day changes between the two calls, so the refusal above came from the day test
  // and not from level or scope.
  sunday.days_of_week = {"Mon"};
  EXPECT_TRUE(matches(sunday, "10.0.0.1", std::nullopt, kA, AlertLevel::Critical, kMondayNoon));
}

// Pairs rules with devices to show how the three kinds of scope combine: a listed id is enough by
// itself, while subnets and profiles must both hold for a device that is not listed.
TEST(NotificationMatching, ScopeOfDeviceIdsSubnetsAndProfiles) {
  const SubnetTarget lan{"10.1.0.0", "255.255.0.0"};
  struct Device {
    std::string_view ip;
    std::optional<std::string_view> profile;
    Uuid id;
  };
  // The device names give the id, the place relative to `lan` and the profile. Only `kA` is listed
  // in the rules below, so the `b_` devices must qualify by subnet or profile, or through a rule
  // without any scope.
  const Device a_in_lan_core{"10.1.2.3", "core", kA};
  const Device b_in_lan_core{"10.1.9.9", "core", kB};
  const Device b_outside_core{"10.2.0.1", "core", kB};
  const Device b_in_lan_none{"10.1.9.9", std::nullopt, kB};
  // Differs from `b_in_lan_core` only in the capital letter, so a different answer can only come
  // from the exact comparison of profile names.
  const Device b_in_lan_Core{"10.1.9.9", "Core", kB};
  const Device b_ipv6{"2001:db8::1", "core", kB};
  const Device a_ipv6{"2001:db8::1", "core", kA};
  const Device b_padded{"010.1.9.9", "core", kB};
  const Device b_elsewhere_edge{"10.9.9.9", "edge", kB};

  NotificationRule everything;
  NotificationRule ids_only;
  ids_only.device_ids = {kA};
  // Adding a subnet to the id list widens the rule: `b_in_lan_core` is refused by `ids_only` but
  // accepted here.
  NotificationRule ids_and_subnet = ids_only;
  ids_and_subnet.subnets = {lan};
  NotificationRule core_only;
  core_only.profiles = {"core"};
  NotificationRule lan_and_core;
  // The unreadable entry stands first, so a match is found only if the loop skips it and goes on
  // to `lan`.
  lan_and_core.subnets = {{"bad", "255.0.0.0"}, lan};
  lan_and_core.profiles = {"edge", "core"};
  NotificationRule bad_mask;
  // The one bits of this mask are not contiguous. The subnet list still counts as non-empty, so
  // the rule covers no device here instead of falling back to covering every one.
  bad_mask.subnets = {{"10.1.0.0", "255.0.255.0"}};
  NotificationRule ids_and_profile;
  ids_and_profile.device_ids = {kA};
  // The listed device has the profile "core" in its row, so it can pass only by its id; the other
  // device passes by having "edge".
  ids_and_profile.profiles = {"edge"};

  struct Case {
    const char* what;
    // Rule and device are held by reference, so both must be declared before the table and outlive
    // it.
    const NotificationRule& rule;
    const Device& device;
    bool want;
  };
  const Case cases[] = {
      {"no scope covers all", everything, b_in_lan_none, true},
      {"no scope covers ipv6", everything, b_ipv6, true},
      {"ids only: the listed device", ids_only, a_ipv6, true},
      {"ids only: no other device", ids_only, b_in_lan_core, false},
      {"ids only: nor one without profile", ids_only, b_in_lan_none, false},
      {"ids + subnet: listed device outside", ids_and_subnet, a_ipv6, true},
      {"ids + subnet: other device inside", ids_and_subnet, b_in_lan_core, true},
      {"ids + subnet: other device outside", ids_and_subnet, b_outside_core, false},
      {"profile: exact name", core_only, b_outside_core, true},
      {"profile: case matters", core_only, b_in_lan_Core, false},
      {"profile: device without one", core_only, b_in_lan_none, false},
      {"subnet and profile: both hold", lan_and_core, b_in_lan_core, true},
      {"subnet and profile: outside", lan_and_core, b_outside_core, false},
      {"subnet and profile: wrong profile", lan_and_core, b_in_lan_Core, false},
      {"subnets: ipv6 device lies in none", lan_and_core, b_ipv6, false},
      {"subnets: zero-padded address is not an address", lan_and_core, b_padded, false},
      {"subnets: listed ipv6 device", ids_and_subnet, a_ipv6, true},
      {"invalid mask covers nothing", bad_mask, b_in_lan_core, false},
      {"ids + profile: listed device", ids_and_profile, a_in_lan_core, true},
      {"ids + profile: other device with the profile", ids_and_profile, b_elsewhere_edge, true},
      {"ids + profile: other device without it", ids_and_profile, b_in_lan_core, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_scope(c.rule, c.device.ip, c.device.profile, c.device.id), c.want) << c.what;
}

// Covers windows that wrap past midnight, inclusive ends down to the nanosecond, lone bounds and
// day names. An unset bound in a row stays unset in the rule, and with only one bound set the time
// of day is not tested.
TEST(NotificationMatching, DaysAndWindowsInUtcWithInclusiveBounds) {
  struct Case {
    const char* what;
    std::vector<std::string> days;
    std::optional<std::string_view> from, to;
    std::string_view now;
    bool want;
  };
  // The day is that of the instant itself: at 02:00 on Tuesday the window from 22:00 to 06:00 is
  // open, yet a rule for "Mon" is refused. An offset is resolved first, so 01:00 on the 15th at
  // +03:00 is 22:00 UTC on Monday the 14th and matches.
  const Case cases[] = {
      {"wrapping window, its own day", {"Mon"}, "22:00", "06:00", "2026-12-14T23:00:00Z", true},
      {"wrapping window, early on the listed day", {"Mon"}, "22:00", "06:00", "2026-12-14T02:00:00Z", true},
      {"day test uses now's date", {"Mon"}, "22:00", "06:00", "2026-12-15T02:00:00Z", false},
      {"wrapping window, midday", {}, "22:00", "06:00", "2026-12-14T12:00:00Z", false},
      {"wrapping window, end bound", {}, "22:00", "06:00", "2026-12-14T06:00:00Z", true},
      {"start bound", {}, "08:00", "18:00", "2026-12-14T08:00:00Z", true},
      {"end bound", {}, "08:00", "18:00", "2026-12-14T18:00:00.000000000Z", true},
      {"past the end by half a second", {}, "08:00", "18:00", "2026-12-14T18:00:00.5Z", false},
      {"before the start", {}, "08:00", "18:00", "2026-12-14T07:59:59.999Z", false},
      {"equal bounds, exact", {}, "12:00", "12:00", "2026-12-14T12:00:00Z", true},
      {"equal bounds, a nanosecond on", {}, "12:00", "12:00", "2026-12-14T12:00:00.000000001Z", false},
      {"lone start bound", {}, "08:00", std::nullopt, "2026-12-14T03:00:00Z", true},
      {"lone end bound", {}, std::nullopt, "08:00", "2026-12-14T23:00:00Z", true},
      {"every day when none listed", {}, std::nullopt, std::nullopt, "2026-12-20T00:00:00Z", true},
      {"Sunday", {"Sat", "Sun"}, std::nullopt, std::nullopt, "2026-12-20T00:00:00Z", true},
      {"names are exact", {"mon", "Monday", "MON"}, std::nullopt, std::nullopt, "2026-12-14T12:00:00Z", false},
      {"UTC, not a local offset", {"Mon"}, std::nullopt, std::nullopt, "2026-12-15T01:00:00+03:00", true},
      {"before 1970", {"Wed"}, std::nullopt, std::nullopt, "1969-12-31T23:59:59Z", true},
  };
  for (const auto& c : cases) {
    // A new rule for each row keeps the bounds of an earlier row from carrying over into one that
    // leaves them unset.
    NotificationRule rule;
    rule.days_of_week = c.days;
    if (c.from) rule.active_from = tod(*c.from);
    if (c.to) rule.active_to = tod(*c.to);
    EXPECT_EQ(active_at(rule, at(c.now)), c.want) << c.what;
  }
}

// Starts from a rule and an alert that are due for a repeat once 300 seconds have passed, then
// changes one condition at a time to see that it alone holds the repeat back.
TEST(NotificationMatching, RepeatSchedule) {
  NotificationRule rule;
  rule.enabled = true;
  rule.repeat_after_seconds = 300;
  rule.repeat_interval_seconds = 600;
  rule.max_repeats = 3;
  const TimePoint first = at("2026-12-14T10:00:00Z");
  Alert fresh;
  fresh.state = AlertState::Active;
  fresh.first_seen = first;

  // Works on a copy, so `fresh` stays as it is for the other rows; `rule_with` does the same for
  // the rule.
  auto with = [&](auto change) {
    Alert a = fresh;
    change(a);
    return a;
  };
  auto rule_with = [&](auto change) {
    NotificationRule r = rule;
    change(r);
    return r;
  };
  // At 400 seconds the first delay of 300 is already over, so in the rows with an earlier repeat
  // it is the interval or the limit that decides.
  const TimePoint repeated = first + seconds(400);
  struct Case {
    const char* what;
    NotificationRule rule;
    Alert alert;
    TimePoint now;
    bool want;
  };
  // Spans are cut to whole seconds: 299.9 becomes 299 and misses 300, and 599.999 becomes 599 and
  // misses 600. Most refusals use 900 seconds, well past the first delay, so that delay cannot be
  // their cause. A snooze until second 1000 still holds at 999 and is over at 1000 exactly.
  const Case cases[] = {
      {"299.9 s after first seen", rule, fresh, first + milliseconds(299'900), false},
      {"300 s after first seen", rule, fresh, first + seconds(300), true},
      {"before first seen", rule, fresh, first - seconds(1000), false},
      {"interval not yet over", rule, with([&](Alert& a) { a.repeated_at = repeated; a.repeat_count = 1; }),
       repeated + milliseconds(599'999), false},
      {"interval over", rule, with([&](Alert& a) { a.repeated_at = repeated; a.repeat_count = 1; }),
       repeated + seconds(600), true},
      {"limit reached", rule, with([&](Alert& a) { a.repeated_at = repeated; a.repeat_count = 3; }),
       repeated + seconds(100'000), false},
      {"disabled rule", rule_with([](NotificationRule& r) { r.enabled = false; }), fresh, first + seconds(900), false},
      {"no first delay", rule_with([](NotificationRule& r) { r.repeat_after_seconds = 0; }), fresh,
       first + seconds(900), false},
      {"no interval", rule_with([](NotificationRule& r) { r.repeat_interval_seconds = 0; }), fresh,
       first + seconds(900), false},
      {"no repeats allowed", rule_with([](NotificationRule& r) { r.max_repeats = 0; }), fresh, first + seconds(900),
       false},
      {"cleared alert", rule, with([](Alert& a) { a.state = AlertState::Cleared; }), first + seconds(900), false},
      {"acknowledged alert", rule, with([&](Alert& a) { a.acknowledged_at = first; }), first + seconds(900), false},
      {"snoozed alert", rule, with([&](Alert& a) { a.snoozed_until = first + seconds(1000); }),
       first + seconds(999), false},
      {"snooze just ended", rule, with([&](Alert& a) { a.snoozed_until = first + seconds(1000); }),
       first + seconds(1000), true},
  };
  for (const auto& c : cases) EXPECT_EQ(repeat_due(c.rule, c.alert, c.now), c.want) << c.what;
}

// Two levels share the threshold 3 to show which one wins, and the counts include 0, below every
// level, and the largest 32-bit value.
TEST(NotificationMatching, EscalationPicksTheLastOfTheHighestReachedLevel) {
  NotificationRule rule;
  rule.recipients = {RecipientRef::user(kUser)};
  rule.escalation_levels = {
      {1, {RecipientRef::role(kRole1)}, std::nullopt},
      {3, {RecipientRef::role(kRole3)}, std::nullopt},
      {3, {RecipientRef::role(kRole3b)}, "night"},
  };
  struct Case {
    std::uint32_t count;
    std::vector<RecipientRef> want;
  };
  // Count 2 stays with the level from 1, since the next starts at 3. At 3 both later levels
  // qualify and the second of them, `kRole3b`, is wanted.
  const Case cases[] = {
      {0, {RecipientRef::user(kUser)}},   {1, {RecipientRef::role(kRole1)}},
      {2, {RecipientRef::role(kRole1)}},  {3, {RecipientRef::role(kRole3b)}},
      {4294967295u, {RecipientRef::role(kRole3b)}},
  };
  for (const auto& c : cases) {
    auto got = recipients_for_repeat(rule, c.count);
    // A span has no equality operator, so its elements are copied into a vector to compare them.
    EXPECT_EQ(std::vector<RecipientRef>(got.begin(), got.end()), c.want) << c.count;
  }

  // A level from 0 on replaces the rule's recipients at once; an empty one silences the rule.
  NotificationRule silenced;
  silenced.recipients = {RecipientRef::user(kUser)};
  // The higher threshold is listed first, so at count 2 both levels qualify and the choice must
  // follow the threshold and not the position. The chosen level is empty, and the result must stay
  // empty without falling back to `kRole1` or the rule's own user.
  silenced.escalation_levels = {{2, {}, std::nullopt}, {0, {RecipientRef::role(kRole1)}, std::nullopt}};
  EXPECT_EQ(recipients_for_repeat(silenced, 0).size(), 1u);
  EXPECT_EQ(recipients_for_repeat(silenced, 0).front(), RecipientRef::role(kRole1));
  EXPECT_TRUE(recipients_for_repeat(silenced, 2).empty());
  // Without levels the rule's own recipients always apply.
  NotificationRule plain;
  plain.recipients = {RecipientRef::user(kUser)};
  // Comparing the data pointers shows that the result views the rule's own list and is not a copy.
  EXPECT_EQ(recipients_for_repeat(plain, 7).data(), plain.recipients.data());
}

}  // namespace notification_matching_test
}  // namespace corvantis::config_store
