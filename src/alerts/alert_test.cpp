// The alert record's JSON forms, reader texts, stored texts and snooze test.
#include <gtest/gtest.h>

#include <algorithm>

#include "alerts/alert.hpp"

namespace corvantis::alerts {
namespace alert_test {

using namespace std::chrono;

// A text that does not parse is reported as a non-fatal failure and yields a null value, so the
// calling test goes on and its later checks fail against null rather than against an error result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Every field set, keys in field order: the form of REST answers and webhook bodies.
constexpr std::string_view kFull =
    R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","device_id":"0b7e2b8e-6f7e-4d1a-9a55-0d0f3a3c1e01",)"
    R"("device_ip":"10.0.0.7","name":"if_down","row_key":"Gi0/1","level":"Critical",)"
    R"("message":"Интерфейс Gi0/1 выключен","state":"Cleared","facts":{"ifOperStatus":2,"speed":1.5},)"
    R"("first_seen":"2026-09-25T08:15:30Z","last_seen":"2026-09-25T08:15:30.250Z",)"
    R"("cleared_at":"2026-09-25T08:20:00.000125Z","closed_by":"ivanov","acknowledged_by":"petrov",)"
    R"("acknowledged_at":"2026-09-25T08:16:00.123456789Z","snoozed_until":"2026-09-25T09:00:00Z",)"
    R"("snoozed_by":"petrov","auto_clear_reason":"RowMissing","flapping":true,)"
    R"("suppression_reason":"upstream down","comment_count":-3,)"
    R"("suppressed_by_alert_id":"11111111-2222-4333-8444-555555555555",)"
    R"("reopened_from_alert_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","repeat_count":4294967295,)"
    R"("escalation_level":2,"repeated_at":"2026-09-25T08:30:00Z","escalation_reason":"step 2"})";

// Only the required keys.
constexpr std::string_view kMinimal =
    R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","device_id":"0b7e2b8e-6f7e-4d1a-9a55-0d0f3a3c1e01",)"
    R"("device_ip":"10.0.0.7","name":"system.device_down","level":"Warning","message":"m","state":"Active",)"
    R"("first_seen":"2026-09-25T08:15:30Z","last_seen":"2026-09-25T08:15:30Z"})";

// The position of a key here is its index in the array form: `id` is 0, `flapping` is 18 and
// `repeat_count` is 23. The array tests depend on these positions, so a new record field must be
// added here in its place, and the expected length of 27 raised with it.
constexpr std::array<std::string_view, 27> kFieldOrder = {
    "id",           "device_id",       "device_ip",          "name",
    "row_key",      "level",           "message",            "state",
    "facts",        "first_seen",      "last_seen",          "cleared_at",
    "closed_by",    "acknowledged_by", "acknowledged_at",    "snoozed_until",
    "snoozed_by",   "auto_clear_reason", "flapping",         "suppression_reason",
    "comment_count", "suppressed_by_alert_id", "reopened_from_alert_id", "repeat_count",
    "escalation_level", "repeated_at", "escalation_reason"};

// The error text is streamed only when the expectation fails, so `r.error()` is not touched on a
// good result. After a failure a default `Alert` comes back and the test continues.
Alert read(const json::Value& v) {
  auto r = Alert::from_json_value(v);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : Alert{};
}

// The positional form of an object, by field order; absent keys become null.
json::Value as_array(const json::Value& object, std::size_t length = 27) {
  json::Array a;
  // The length may be shorter or longer than the record: 20 cuts the array after
  // `suppression_reason`, while 28 gives the 27 fields and one extra null, because an index past
  // `kFieldOrder` is never looked up.
  for (std::size_t k = 0; k < length; ++k) {
    const json::Value* v = k < kFieldOrder.size() ? object.find(kFieldOrder[k]) : nullptr;
    a.push_back(v ? *v : json::Value());
  }
  // The lookup goes by key name, so the result is in field order even when the object's own
  // members are sorted differently.
  return json::Value(std::move(a));
}

// One record goes through three forms: the direct text in field order, the JSON value with sorted
// keys, and the positional array. Comparing each with the same `Alert` catches a field that is
// swapped or lost in just one of the paths.
TEST(AlertJson, FullRecordRoundTripsInBothKeyOrders) {
  const Alert a = read(parse(kFull));
  EXPECT_EQ(a.level, AlertLevel::Critical);
  EXPECT_EQ(a.state, AlertState::Cleared);
  EXPECT_EQ(a.auto_clear_reason, AutoClearReason::RowMissing);
  // 4294967295 is 2^32 - 1, the largest value of an unsigned 32-bit count; a reader going through
  // a signed 32-bit integer would lose it.
  EXPECT_EQ(a.repeat_count, 4294967295u);
  EXPECT_EQ(a.comment_count, -3);
  // The remainder by one second leaves the fraction alone, here 123456789 ns, which shows that
  // parsing keeps full nanoseconds instead of rounding to micro- or milliseconds.
  EXPECT_EQ(a.acknowledged_at->time_since_epoch() % seconds(1), nanoseconds(123456789));

  // Straight to text: field order, byte for byte.
  EXPECT_EQ(a.to_json_text(), kFull);

  // As a JSON value: keys sorted, nested facts included; reads back as the same record.
  const json::Value v = a.to_json_value();
  // Sorting puts `acknowledged_at` before `acknowledged_by` and `suppressed_by_alert_id` before
  // `suppression_reason`, which is why the first and last members checked below differ from those
  // of `kFull`.
  const std::string sorted = json::write(v);
  EXPECT_TRUE(sorted.starts_with(R"({"acknowledged_at":"2026-09-25T08:16:00.123456789Z","acknowledged_by":)"))
      << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("suppression_reason":"upstream down"})")) << sorted;
  EXPECT_NE(sorted.find(R"("facts":{"ifOperStatus":2,"speed":1.5})"), std::string::npos);
  EXPECT_EQ(read(v), a);

  // The 27-element array form reads as the same record.
  EXPECT_EQ(read(as_array(v)), a);
}

// Absent keys fall in two groups: optional fields stay empty and are written as null, while the
// flag and the counters take false or 0 and are written as such.
TEST(AlertJson, AbsentFieldsAreWrittenAsNullAndDefaultsApply) {
  const Alert a = read(parse(kMinimal));
  EXPECT_FALSE(a.flapping);
  EXPECT_EQ(a.comment_count, 0);
  EXPECT_EQ(a.repeat_count, 0u);
  EXPECT_EQ(a.escalation_level, 0u);
  EXPECT_FALSE(a.row_key || a.facts || a.cleared_at || a.snoozed_until || a.auto_clear_reason ||
               a.suppressed_by_alert_id || a.repeated_at);

  const json::Value v = a.to_json_value();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object()->size(), 27u);
  // Of the 27 members, 9 come from `kMinimal` and 4 are defaults that are not null (`flapping`,
  // `comment_count`, `repeat_count`, `escalation_level`), which leaves 27 - 9 - 4 = 14 nulls.
  EXPECT_EQ(std::ranges::count_if(*v.as_object(), [](const auto& m) { return m.second.is_null(); }), 14);

  const std::string text = a.to_json_text();
  EXPECT_TRUE(text.starts_with(R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","device_id":)")) << text;
  EXPECT_TRUE(text.ends_with(R"("repeated_at":null,"escalation_reason":null})")) << text;

  // Explicit nulls of optional fields read as absent; an unknown key is passed over.
  json::Value nulls = parse(kMinimal);
  // The list holds optional fields only. A null for a defaulted field such as `flapping` or
  // `repeat_count` is refused instead, as the next test shows: those keys may be missing but not
  // null.
  for (auto key : {"row_key", "facts", "cleared_at", "snoozed_until", "auto_clear_reason", "repeated_at"})
    nulls[key] = json::Value();
  nulls["colour"] = json::Value("red");
  EXPECT_EQ(read(nulls), a);
}

// The error texts are compared whole, so a change in wording, quoting or the order of the listed
// variants fails here even when the refusal itself still works.
TEST(AlertJson, ReaderRefusesWithExactTexts) {
  struct Case {
    std::string key;  // empty: the whole value is `value`; "-key": remove the key
    std::string value;
    std::string want;
  };
  // The integer cases sit one step outside their range: 9223372036854775808 is 2^63, one above the
  // signed 64-bit maximum, 4294967296 is 2^32, and -1 is just below an unsigned count. A number of
  // the wrong kind, such as 1.0, is reported as a wrong type and not as a wrong value.
  const std::vector<Case> cases = {
      {"", "7", "invalid type: integer `7`, expected struct Alert"},
      {"", "null", "invalid type: unit value, expected struct Alert"},
      {"", R"("alert")", "invalid type: string \"alert\", expected struct Alert"},
      {"-id", "", "missing field `id`"},
      {"-last_seen", "", "missing field `last_seen`"},
      {"-state", "", "missing field `state`"},
      {"id", "5", "invalid type: integer `5`, expected a formatted UUID string"},
      {"reopened_from_alert_id", "true",
       "invalid type: boolean `true`, expected a formatted UUID string"},
      {"first_seen", "1758788130",
       "invalid type: integer `1758788130`, expected an RFC 3339 formatted date and time string"},
      {"device_ip", "[]", "invalid type: sequence, expected a string"},
      {"level", R"("info")", "unknown variant `info`, expected one of `Info`, `Warning`, `Critical`"},
      {"level", R"({"critical":null})", "unknown variant `critical`, expected one of `Info`, `Warning`, `Critical`"},
      {"state", R"("active")", "unknown variant `active`, expected `Active` or `Cleared`"},
      {"auto_clear_reason", R"("row_missing")", "unknown variant `row_missing`, expected `RowMissing`"},
      {"level", "3", "invalid type: integer `3`, expected string or map"},
      {"level", "{}", "invalid value: map, expected map with a single key"},
      {"state", R"({"Active":null,"Cleared":null})", "invalid value: map, expected map with a single key"},
      {"flapping", "null", "invalid type: unit value, expected a boolean"},
      {"flapping", R"("yes")", "invalid type: string \"yes\", expected a boolean"},
      {"comment_count", "null", "invalid type: unit value, expected i64"},
      {"comment_count", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"repeat_count", "null", "invalid type: unit value, expected u32"},
      {"repeat_count", "-1", "invalid value: integer `-1`, expected u32"},
      {"repeat_count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"escalation_level", "null", "invalid type: unit value, expected u32"},
      {"escalation_level", "1.0", "invalid type: floating point `1.0`, expected u32"},
  };
  // Each case starts from a fresh `kMinimal` and makes one change, so the error can come from that
  // change alone. For example, "-id" erases the member `id`, while "id" with "5" replaces its
  // value.
  for (const auto& c : cases) {
    json::Value v = parse(kMinimal);
    if (c.key.empty())
      v = parse(c.value);
    else if (c.key.starts_with('-'))
      v.as_object()->erase(c.key.substr(1));
    else
      v[c.key] = parse(c.value);
    auto r = Alert::from_json_value(v);
    // An accepted case ends the test here, before `error()` is read from a result that holds an
    // alert.
    ASSERT_FALSE(r.has_value()) << c.key << " " << c.value;
    EXPECT_EQ(r.error(), c.want) << c.key << " " << c.value;
  }

  // Reasons of the UUID and time parsers follow their fixed prefixes.
  json::Value bad_id = parse(kMinimal);
  // This id stops after 20 of its 32 hexadecimal digits. Only the fixed prefix of the message is
  // compared; the rest is the UUID parser's own wording.
  bad_id["device_id"] = json::Value("0b7e2b8e-6f7e-4d1a-9a55");
  EXPECT_TRUE(Alert::from_json_value(bad_id).error().starts_with("UUID parsing failed: "));
  json::Value bad_time = parse(kMinimal);
  // A date without a time of day is not a full timestamp. The test asks for a refusal with some
  // text and leaves the wording open.
  bad_time["last_seen"] = json::Value("2026-09-25");
  auto t = Alert::from_json_value(bad_time);
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().empty());
}

TEST(AlertJson, AcceptedValueForms) {
  const Alert base = read(parse(kMinimal));
  // Every textual UUID form, either case, reads as the same id.
  for (auto id : {"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b",
                  "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}", "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}) {
    // Only the spelling of the id changes, so equality with `base.id` shows that case, hyphens,
    // braces and the `urn:uuid:` prefix do not reach the stored value.
    json::Value v = parse(kMinimal);
    v["id"] = json::Value(id);
    EXPECT_EQ(read(v).id, base.id) << id;
  }
  // An enumeration may be the one-member object with a null value.
  json::Value v = parse(kMinimal);
  // The member name is the variant and its value must be null; a different value or a second
  // member is refused, as other tests here show.
  v["level"] = parse(R"({"Critical":null})");
  v["auto_clear_reason"] = parse(R"({"RowMissing":null})");
  const Alert a = read(v);
  EXPECT_EQ(a.level, AlertLevel::Critical);
  EXPECT_EQ(a.auto_clear_reason, AutoClearReason::RowMissing);
  // The extremes of the integer fields read.
  v = parse(kMinimal);
  // The number is given as JSON text because C++ has no literal for it: -9223372036854775808 would
  // be a minus sign applied to a literal too large for a signed 64-bit integer.
  v["comment_count"] = parse("-9223372036854775808");
  // This value is not compared afterwards, but a refusal would still show, since `read` expects
  // the whole object to be accepted.
  v["repeat_count"] = parse("4294967295");
  EXPECT_EQ(read(v).comment_count, INT64_MIN);
}

TEST(AlertJson, TimesAreWrittenInUtcWithTheFewestExactFractionDigits) {
  // Fractions are written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing: .5
  // becomes .500, .000125 keeps six digits and .1234567 is padded to nine. Offsets are folded into
  // UTC: 11:15:30 at +03:00 is 08:15:30Z, and 00:15:30.25 at -08:30 is 08:45:30.250Z.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-09-25T08:15:30Z", "2026-09-25T08:15:30Z"},
      {"2026-09-25T08:15:30.500000Z", "2026-09-25T08:15:30.500Z"},
      {"2026-09-25T08:15:30.000125Z", "2026-09-25T08:15:30.000125Z"},
      {"2026-09-25T08:15:30.1234567Z", "2026-09-25T08:15:30.123456700Z"},
      {"2026-09-25T08:15:30.000000000Z", "2026-09-25T08:15:30Z"},
      {"2026-09-25T11:15:30+03:00", "2026-09-25T08:15:30Z"},
      {"2026-09-25T00:15:30.25-08:30", "2026-09-25T08:45:30.250Z"},
  };
  for (const auto& [in, out] : cases) {
    json::Value v = parse(kMinimal);
    v["cleared_at"] = json::Value(in);
    // The text passes through the parsed time point and back, so what is compared is the writer's
    // own form and not an echo of the input.
    const json::Value back = read(v).to_json_value();
    EXPECT_EQ(*back.find("cleared_at"), json::Value(out)) << in;
  }
}

// An object may leave out optional and defaulted fields, but an array may not: its elements have
// no names, so a shorter one is refused even when just the optional `escalation_reason` is
// missing, at length 26.
TEST(AlertArrayForm, LengthIsCheckedBeforeAnyElement) {
  const json::Value full = parse(kFull);
  // Every short length names itself, also where the missing tail would be defaulted fields.
  for (std::size_t n : {0u, 1u, 9u, 18u, 19u, 20u, 23u, 24u, 26u}) {
    auto r = Alert::from_json_value(as_array(full, n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), "invalid length " + std::to_string(n) + ", expected struct Alert with 27 elements");
  }
  // A surplus element has a message of its own, which names the actual length but neither the
  // record type nor the expected count.
  auto longer = Alert::from_json_value(as_array(full, 28));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "invalid length 28, expected fewer elements in array");
  // Element types are checked like members.
  json::Value bad = as_array(full);
  (*bad.as_array())[23] = json::Value(-1);
  // Element 23 is `repeat_count`, so the error is the same text that the object form gives for -1
  // in that member.
  EXPECT_EQ(Alert::from_json_value(bad).error(), "invalid value: integer `-1`, expected u32");
}

TEST(AlertEnumerations, StoredTextsAreExactAndReadBackLeniently) {
  EXPECT_EQ(as_stored_text(AlertLevel::Info), "info");
  EXPECT_EQ(as_stored_text(AlertLevel::Warning), "warning");
  EXPECT_EQ(as_stored_text(AlertLevel::Critical), "critical");
  EXPECT_EQ(as_stored_text(AlertState::Active), "active");
  EXPECT_EQ(as_stored_text(AlertState::Cleared), "cleared");
  EXPECT_EQ(as_stored_text(AutoClearReason::RowMissing), "row_missing");

  // Matching is by exact bytes, with no trimming and no change of case. Text that does not match
  // gives Info rather than an error, so an unfamiliar stored level cannot make a row unreadable.
  const std::vector<std::pair<std::string_view, AlertLevel>> levels = {
      {"info", AlertLevel::Info},          {"warning", AlertLevel::Warning}, {"critical", AlertLevel::Critical},
      {"Critical", AlertLevel::Info},      {"WARNING", AlertLevel::Info},    {" warning", AlertLevel::Info},
      {"", AlertLevel::Info},              {"major", AlertLevel::Info}};
  for (const auto& [text, level] : levels) EXPECT_EQ(alert_level_from_stored_text(text), level) << text;

  // The state has the same kind of fallback: text other than "cleared" reads as Active, so an
  // unknown state shows the alert instead of hiding it as finished.
  EXPECT_EQ(alert_state_from_stored_text("cleared"), AlertState::Cleared);
  for (auto text : {"active", "Cleared", "closed", ""})
    EXPECT_EQ(alert_state_from_stored_text(text), AlertState::Active) << text;

  EXPECT_EQ(auto_clear_reason_from_stored_text("row_missing"), AutoClearReason::RowMissing);
  // The reason has no default variant, so unknown text becomes no reason at all. The JSON word
  // "RowMissing" is not the stored text "row_missing", and the two are not interchangeable.
  EXPECT_EQ(auto_clear_reason_from_stored_text("RowMissing"), std::nullopt);
  EXPECT_EQ(auto_clear_reason_from_stored_text(""), std::nullopt);
  EXPECT_EQ(auto_clear_reason_from_stored_text(std::nullopt), std::nullopt);

  // Severity order drives minimum-level comparisons.
  EXPECT_LT(AlertLevel::Info, AlertLevel::Warning);
  // The Cassandra store also sorts by the integer value of the level, so reordering the
  // enumerators would change listings as well as these comparisons.
  EXPECT_LT(AlertLevel::Warning, AlertLevel::Critical);
}

// The trigger uses lower-case JSON words, while the level and the state use capitalised ones;
// "Activated" is therefore refused although "Cleared" is a valid word for `AlertState`.
TEST(AlertEnumerations, JsonWordsOfTheTrigger) {
  EXPECT_EQ(json_word(NotificationTrigger::Repeated), "repeated");
  EXPECT_EQ(json_word(AlertLevel::Warning), "Warning");
  EXPECT_EQ(from_json_value<NotificationTrigger>(json::Value("cleared")), NotificationTrigger::Cleared);
  EXPECT_EQ(from_json_value<NotificationTrigger>(parse(R"({"repeated":null})")), NotificationTrigger::Repeated);
  EXPECT_EQ(from_json_value<NotificationTrigger>(json::Value("Activated")).error(),
            "unknown variant `Activated`, expected one of `activated`, `cleared`, `repeated`");
  EXPECT_EQ(from_json_value<NotificationTrigger>(json::Value(1)).error(),
            "invalid type: integer `1`, expected string or map");
  // In the one-member object form the variant carries no data, so its value must be null; the
  // variant name is right here and the complaint is about the 1.
  EXPECT_EQ(from_json_value<AlertState>(parse(R"({"Cleared":1})")).error(), "invalid type: integer `1`, expected unit");
}

TEST(AlertSnooze, OnlyStrictlyBeforeTheEndIsSnoozed) {
  Alert a = read(parse(kMinimal));
  // The end is 09:00:00.000000005, so the checks one nanosecond to either side differ in the last
  // digit only and would fail if the comparison dropped to a coarser unit.
  const TimePoint until = sys_days(year{2026} / 9 / 25) + hours(9) + nanoseconds(5);
  // Without an end time the alert is not snoozed at any moment; the empty optional must not be
  // taken for a snooze without end.
  EXPECT_FALSE(a.is_snoozed(until));
  a.snoozed_until = until;
  EXPECT_FALSE(a.is_snoozed(until));
  EXPECT_FALSE(a.is_snoozed(until + nanoseconds(1)));
  EXPECT_TRUE(a.is_snoozed(until - nanoseconds(1)));
  // A day earlier at a later time of day is still before the end.
  EXPECT_TRUE(a.is_snoozed(until - hours(24) + hours(5)));
}

}  // namespace alert_test
}  // namespace corvantis::alerts
