/*
 * Pins down how JSON text and parsed JSON values are turned into C++ records and back, down to the
 * exact wording, path and column of the errors. Small records get a Words or Binding
 * specialisation that lists their enumeration words or fields, and the tests then read and write
 * them through from_text, from_value, to_text and to_value. Most tests are tables of Case rows run
 * through body_error or value_error, which reduce a read to one string: the error text, or
 * "<read>" on success. Text reads report paths and positions, while reads from an already parsed
 * value report neither. The same expectations extend to schedules, tagged credentials, UUIDs and
 * timestamps, whose types come from the included headers.
 */
#include "json/typed.hpp"

#include <gtest/gtest.h>

#include "json/core_forms.hpp"

namespace corvantis::json::testing_records {

enum class Level : std::uint8_t { Info, Warning, Critical };
enum class Action : std::uint8_t { Test, PollNow, Rediscover, Backup };

struct Login {
  std::string username;
  std::string password;
};
struct Enabled {
  bool enabled = false;
};
// The port default is stated twice: here, for a Subnet built in C++, and in the lambda given to
// its Binding, for a key absent from the JSON. Change both together or the two ways of making a
// Subnet will disagree.
struct Subnet {
  std::string ip;
  std::string mask;
  std::uint16_t port = 161;
  std::optional<std::uint64_t> snmp_timeout_ms;
};
struct Discovery {
  std::string name;
  bool enabled = true;
  Schedule schedule;
  std::vector<Subnet> subnets;
};
struct Rule {
  Level min_level = Level::Info;
  std::optional<Level> other;
};
struct PollPayload {
  boost::uuids::uuid device_id{};
  std::uint64_t generation = 0;
};
struct DiscoveryPayload {
  std::string ip;
};
struct ActionPayload {
  Action action = Action::Test;
};
// Wraps SshAuth in a field so that error paths have a first step to show, as in "auth.kind:
// unknown variant ...".
struct SshBody {
  SshAuth auth;
};
struct Alert {
  std::string name;
  std::optional<std::string> note;
  double value = 0;
  TimePoint at{};
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
};

}  // namespace corvantis::json::testing_records

namespace corvantis::json {

// The words stand in the same order as the enumerators, and the unknown variant message lists them
// in that order. Matching is case sensitive: "info" is refused where "Info" is read. Like the
// Binding specialisations below, this must be declared before a use that would instantiate the
// primary template for the type.
template <>
struct Words<testing_records::Level> {
  static constexpr std::array<std::string_view, 3> words = {"Info", "Warning", "Critical"};
};
template <>
struct Words<testing_records::Action> {
  static constexpr std::array<std::string_view, 4> words = {"test", "poll_now", "rediscover", "backup"};
};
// The name is what error messages print, so a failed Login read says "expected struct
// LoginRequest" and not the C++ type name. The order of the tuple matters too: it fixes which
// array element fills which field when a record is given as an array, and the order in which
// to_text writes the keys.
template <>
struct Binding<testing_records::Login> {
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{required("username", &testing_records::Login::username),
                                            required("password", &testing_records::Login::password)};
};
template <>
struct Binding<testing_records::Enabled> {
  static constexpr std::string_view name = "EnabledBody";
  static constexpr auto fields = std::tuple{required("enabled", &testing_records::Enabled::enabled)};
};
template <>
struct Binding<testing_records::Subnet> {
  static constexpr std::string_view name = "SubnetSpec";
  // Leaving out "port" gives 161, but an explicit null is still an error because the member is a
  // plain integer. For "snmp_timeout_ms" null is accepted, since the member is a std::optional.
  static constexpr auto fields = std::tuple{
      required("ip", &testing_records::Subnet::ip), required("mask", &testing_records::Subnet::mask),
      defaulted("port", &testing_records::Subnet::port, [] { return std::uint16_t{161}; }),
      defaulted("snmp_timeout_ms", &testing_records::Subnet::snmp_timeout_ms)};
};
template <>
struct Binding<testing_records::Discovery> {
  static constexpr std::string_view name = "DiscoveryConfig";
  // The defaulted "enabled" sits between two required fields, which matters in array form: its
  // element cannot be left out if "schedule" is to be given, because elements are matched by
  // position.
  static constexpr auto fields = std::tuple{
      required("name", &testing_records::Discovery::name),
      defaulted("enabled", &testing_records::Discovery::enabled, [] { return true; }),
      required("schedule", &testing_records::Discovery::schedule),
      defaulted("subnets", &testing_records::Discovery::subnets)};
};
template <>
struct Binding<testing_records::Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::tuple{required("min_level", &testing_records::Rule::min_level),
                                            optional("other", &testing_records::Rule::other)};
};
template <>
struct Binding<testing_records::PollPayload> {
  static constexpr std::string_view name = "MetricPollPayload";
  static constexpr auto fields = std::tuple{required("device_id", &testing_records::PollPayload::device_id),
                                            required("generation", &testing_records::PollPayload::generation)};
};
template <>
struct Binding<testing_records::DiscoveryPayload> {
  static constexpr std::string_view name = "DiscoveryPayload";
  static constexpr auto fields = std::tuple{required("ip", &testing_records::DiscoveryPayload::ip)};
};
template <>
struct Binding<testing_records::ActionPayload> {
  static constexpr std::string_view name = "OperatorActionPayload";
  static constexpr auto fields = std::tuple{required("action", &testing_records::ActionPayload::action)};
};
template <>
struct Binding<testing_records::SshBody> {
  static constexpr std::string_view name = "SetSshCredentialsBody";
  static constexpr auto fields = std::tuple{required("auth", &testing_records::SshBody::auth)};
};
template <>
struct Binding<testing_records::Alert> {
  static constexpr std::string_view name = "Alert";
  // The expected strings in RecordsInDeclaredOrderValuesSorted depend on this order. Moving an
  // entry changes the to_text output but not the output that goes through to_value, which sorts
  // its keys.
  static constexpr auto fields = std::tuple{
      required("name", &testing_records::Alert::name),   optional("note", &testing_records::Alert::note),
      required("value", &testing_records::Alert::value), required("at", &testing_records::Alert::at),
      required("tags", &testing_records::Alert::tags),   required("counts", &testing_records::Alert::counts)};
};

namespace typed_test {
using namespace testing_records;

// The 128 bounds nesting, with the record itself taking one level: a record holding 126 nested
// arrays is within the budget, one holding 127 is not. With these options, text that follows a
// complete record is also left unread, as the "trailing {{{" row shows.
constexpr TextOptions kBody{128, true};

// Success becomes "<read>" so that good and bad inputs can share one table and one comparison. The
// decoded record is dropped, so a test that cares about field values has to call from_text itself.
template <class T>
std::string body_error(std::string_view text) {
  auto r = from_text<T>(text, kBody);
  if (r) return "<read>";
  return r.error().to_string();
}

// Goes through the parsed tree, so the typed reader never sees the source text and has no line or
// column to report. A syntax error is marked "<bad json: ...>" to keep a mistyped test input from
// being mistaken for a typed read error.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "<bad json: " + v.error().to_string() + ">";
  auto r = from_value<T>(*v);
  if (r) return "<read>";
  return r.error().to_string();
}

// The error column holds the expected result string, which is "<read>" for inputs that must be
// accepted. In SingleKeyObjects it also holds successes such as "ok 5".
struct Case {
  const char* text;
  const char* error;
};

TEST(TypedText, RecordErrorsCarryPathAndPosition) {
  // Columns count from 1 and point at the last character consumed or at the offending one. In
  // {"username":"a"} the closing brace is character 16, which is where the missing password is
  // noticed; in the row with 5 the digit itself is character 13. Empty input gives column 0. The
  // last rows show that keys are compared after unescaping, and that unknown keys may repeat and
  // hold a number such as 1e400, which would be out of range if it were read into a field.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct LoginRequest at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"username":"a"})", "missing field `password` at line 1 column 16"},
      {R"({"Username":"a","password":"b"})", "missing field `username` at line 1 column 31"},
      {R"({"username":"a","username":"b","password":"c"})", "duplicate field `username` at line 1 column 26"},
      {R"({"username":5,"password":"c"})", "username: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"username":null,"password":"c"})", "username: invalid type: null, expected a string at line 1 column 16"},
      {R"({"x":[1,2)", "x: EOF while parsing a list at line 1 column 9"},
      {"{\"username\":\"a\",\n\"password\" \"b\"}", "expected `:` at line 2 column 12"},
      {R"({"username":"a","password":"b",})", "trailing comma at line 1 column 32"},
      {R"({"username":"a" "password":"b"})", "expected `,` or `}` at line 1 column 17"},
      {R"({"username":"a\q"})", "username: invalid escape at line 1 column 16"},
      {R"({"username":nul})", "username: expected ident at line 1 column 16"},
      // Invalid UTF-8 is noticed at the closing quote, which the column counts.
      {"{\"username\":\"ab\xff" "cd\",\"password\":\"b\"}", "username: invalid unicode code point at line 1 column 19"},
      {"{\"username\":\"\\n\xff\",\"password\":\"b\"}", "username: invalid unicode code point at line 1 column 17"},
      {R"({"username":"a",1:2})", "key must be a string at line 1 column 17"},
      {R"({"username":"a","password":"b"} trailing {{{)", "<read>"},
      {R"({"us\u0065rname":"a","password":"b"})", "<read>"},
      {R"({"username":"a","password":"b","dup":1,"dup":[{"deep":1e400}]})", "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<Login>(c.text), c.error) << c.text;
}

TEST(TypedText, NumbersAndIntegerWidths) {
  // A whole number outside the width is an "invalid value", while any number with a fraction part
  // is an "invalid type", even 5.0. The limits follow std::uint16_t: 65535 is read and 70000 is
  // refused. The number in these rows starts at column 29, so 70000 is reported at 33, its last
  // digit.
  const Case cases[] = {
      {R"({"ip":"a","mask":"b","port":70000})", "port: invalid value: integer `70000`, expected u16 at line 1 column 33"},
      {R"({"ip":"a","mask":"b","port":-1})", "port: invalid value: integer `-1`, expected u16 at line 1 column 30"},
      {R"({"ip":"a","mask":"b","port":1.5})", "port: invalid type: floating point `1.5`, expected u16 at line 1 column 31"},
      {R"({"ip":"a","mask":"b","port":5.0})", "port: invalid type: floating point `5.0`, expected u16 at line 1 column 31"},
      {R"({"ip":"a","mask":"b","port":1e400})", "port: number out of range at line 1 column 33"},
      {R"({"ip":"a","mask":"b","port":01})", "port: invalid number at line 1 column 30"},
      {R"({"ip":"a","mask":"b","port":null})", "port: invalid type: null, expected u16 at line 1 column 32"},
      {R"({"ip":"a","mask":"b","snmp_timeout_ms":null})", "<read>"},
      {R"({"ip":"a","mask":"b","port":65535})", "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<Subnet>(c.text), c.error) << c.text;
}

TEST(TypedText, ArrayFormOfRecords) {
  // An array stands for a record with its elements in Binding order. Too few elements is a length
  // error, but an extra one is reported as trailing characters at its own first character: in
  // [true,true] the second value starts at column 7. Paths use the index, hence "[0]".
  EXPECT_EQ(body_error<Enabled>("[true]"), "<read>");
  EXPECT_EQ(body_error<Enabled>("[]"), "invalid length 0, expected struct EnabledBody with 1 element at line 1 column 2");
  EXPECT_EQ(body_error<Enabled>("[true,true]"), "trailing characters at line 1 column 7");
  EXPECT_EQ(body_error<Enabled>("[1]"), "[0]: invalid type: integer `1`, expected a boolean at line 1 column 2");
  // A defaulted field before the first required one is passed over in the count.
  EXPECT_EQ(body_error<Discovery>(R"(["office"])"),
            "invalid length 2, expected struct DiscoveryConfig with 4 elements at line 1 column 10");
  auto d = from_text<Discovery>(R"(["office",false,{"interval_secs":60}])", kBody);
  // ASSERT rather than EXPECT, because the lines below dereference d and must not run when the
  // read failed. The omitted fourth element, "subnets", is accepted because it is defaulted.
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_FALSE(d->enabled);
  EXPECT_EQ(d->schedule, Schedule(PeriodicSchedule{60}));
}

TEST(TypedText, NestedPaths) {
  // Path steps are joined from the outside in, with ".name" for fields and "[i]" for elements
  // counted from 0. A bad value is reported under its own field, but a missing field under the
  // object that lacks it, so the second case ends at "subnets[1]".
  EXPECT_EQ(body_error<Discovery>(R"({"name":"n","schedule":{"interval_secs":1},"subnets":[{"ip":5,"mask":"m"}]})"),
            "subnets[0].ip: invalid type: integer `5`, expected a string at line 1 column 61");
  EXPECT_EQ(body_error<Discovery>(R"({"name":"n","schedule":{"interval_secs":1},"subnets":[{"ip":"a","mask":"m"},{}]})"),
            "subnets[1]: missing field `ip` at line 1 column 78");
}

TEST(TypedText, EnumerationWords) {
  // A word may be a plain string or the single key of an object whose value is null. Text is read
  // in sequence, so with {"Info":null,"Warning":null} the first pair is accepted and the failure
  // comes when a comma follows instead of the closing brace; the row reports column 25, the end of
  // the first null.
  const Case cases[] = {
      {R"({"min_level":"Warning"})", "<read>"},
      {R"({"min_level":{"Critical":null}})", "<read>"},
      {R"({"min_level":"\u0049nfo"})", "<read>"},
      {R"({"min_level":"info"})",
       "min_level: unknown variant `info`, expected one of `Info`, `Warning`, `Critical` at line 1 column 19"},
      {R"({"min_level":5})", "min_level: expected value at line 1 column 14"},
      {R"({"min_level":null})", "min_level: expected value at line 1 column 14"},
      {R"({"min_level":{}})", "min_level: expected value at line 1 column 15"},
      {R"({"min_level":{"Info":0}})", "min_level.Info: invalid type: integer `0`, expected unit at line 1 column 22"},
      {R"({"min_level":{"Info":null,"Warning":null}})", "min_level: expected value at line 1 column 25"},
      {R"({"min_level":"Info","other":null})", "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<Rule>(c.text), c.error) << c.text;
}

// Builds n arrays inside one another, the innermost empty: n = 2 gives "[[]]".
std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(TypedText, NestingBudgetAndUntaggedSchedules) {
  // The record is level one, so 126 arrays reach depth 127 and pass the depth check, then fail
  // only because an array is not a Schedule. One more array reaches 128 and hits the limit before
  // any schedule form is compared.
  std::string ok = R"({"name":"n","schedule":)" + nested_arrays(126) + "}";
  std::string deep = R"({"name":"n","schedule":)" + nested_arrays(127) + "}";
  // The mismatch is placed at ok.size(), the column of the record's closing brace, since an
  // untagged value must be read whole before its forms can be tried.
  EXPECT_EQ(body_error<Discovery>(ok),
            "schedule: data did not match any variant of untagged enum Schedule at line 1 column " +
                std::to_string(ok.size()));
  // The limit is hit deep inside the value, so the path carries a long run of indexes. Checking
  // its start and the phrase separately avoids spelling out the whole path.
  EXPECT_TRUE(body_error<Discovery>(deep).starts_with("schedule[0][0]")) << body_error<Discovery>(deep);
  EXPECT_NE(body_error<Discovery>(deep).find("recursion limit exceeded"), std::string::npos);
  // Skipped values may nest without limit.
  std::string skipped = R"({"name":"n","x":)" + nested_arrays(1000) + R"(,"schedule":{"interval_secs":5}})";
  EXPECT_EQ(body_error<Discovery>(skipped), "<read>");

  auto sched = [](std::string_view text) { return from_text<Schedule>(text); };
  EXPECT_EQ(*sched(R"({"interval_secs":300})"), Schedule(PeriodicSchedule{300}));
  // This text fits both forms, and the calendar one wins. The next case shows the fallback:
  // "25:00" is not a valid time, so the calendar form fails and the same keys are read as a period
  // of 60 seconds.
  EXPECT_EQ(*sched(R"({"interval_secs":60,"time":"10:00"})"),
            Schedule(CalendarSchedule{{}, {}, TimeOfDay{10, 0, 0, 0}}));
  EXPECT_EQ(*sched(R"({"interval_secs":60,"time":"25:00"})"), Schedule(PeriodicSchedule{60}));
  // Spaces around the parts of a time are accepted, and month 13 comes through as given, so a
  // Schedule that was read successfully may hold month numbers outside 1 to 12.
  EXPECT_EQ(*sched(R"({"months":[1,13],"time":" 7 : 30 "})"),
            Schedule(CalendarSchedule{{1, 13}, {}, TimeOfDay{7, 30, 0, 0}}));
  // When no form fits, the reason each one failed is dropped and the general message is given. A
  // Schedule also has no array form, unlike the bound records, so "[60]" is refused.
  for (const char* bad : {R"({"months":[1],"time":"7"})", "[60]", R"("10:00")", "null",
                          R"({"interval_secs":1.0})", R"({"interval_secs":-1})"})
    EXPECT_EQ(sched(bad).error().message, "data did not match any variant of untagged enum Schedule") << bad;
  // Syntax faults inside the buffered value keep their inner path.
  EXPECT_EQ(body_error<Discovery>(R"({"name":"n","schedule":{"months":[1,]}})"),
            "schedule.months: trailing comma at line 1 column 37");

  // Written directly, keys keep the declared order with months first; through to_value they are
  // sorted, which puts days_of_month first. The fraction of a second appears only when it is not
  // zero: 250000000 nanoseconds becomes ".250".
  EXPECT_EQ(to_text(Schedule(CalendarSchedule{{1}, {}, TimeOfDay{2, 30, 0, 0}})),
            R"({"months":[1],"days_of_month":[],"time":"02:30:00"})");
  EXPECT_EQ(write(to_value(Schedule(CalendarSchedule{{}, {5}, TimeOfDay{2, 30, 0, 250000000}}))),
            R"({"days_of_month":[5],"months":[],"time":"02:30:00.250"})");
  EXPECT_EQ(to_text(Schedule(PeriodicSchedule{300})), R"({"interval_secs":300})");
}

TEST(TypedValue, PayloadMessagesHaveNoPositionOrPath) {
  // The wording differs from the text reader's, so the tables cannot be shared: null is called
  // "unit value", and surplus elements are a length error that counts them all, as the parsed
  // array's size is known up front.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct DiscoveryPayload with 1 element"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: unit value, expected struct DiscoveryPayload"},
      {R"({"ip":null})", "invalid type: unit value, expected a string"},
      {R"({})", "missing field `ip`"},
      {R"(["10.0.0.1"])", "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<DiscoveryPayload>(c.text), c.error) << c.text;

  const char* id = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  EXPECT_EQ(value_error<PollPayload>(std::string(R"({"generation":-1,"device_id":)") + id + "}"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_error<PollPayload>(std::string(R"({"generation":1.0,"device_id":)") + id + "}"),
            "invalid type: floating point `1.0`, expected u64");
  // 18446744073709551615 is the largest 64-bit unsigned value, so it must pass through the parsed
  // tree without turning into a floating point number or a negative one.
  EXPECT_EQ(value_error<PollPayload>(std::string(R"({"generation":18446744073709551615,"device_id":)") + id + "}"),
            "<read>");
  EXPECT_EQ(value_error<PollPayload>(R"({"generation":0,"device_id":7})"),
            "invalid type: integer `7`, expected a formatted UUID string");

  // The object form is checked by its number of keys first, so an empty object and one with two
  // keys give the same message, and the unknown "nope" is never named.
  const Case words[] = {
      {R"({"action":"poll_now"})", "<read>"},
      {R"({"action":{"backup":null}})", "<read>"},
      {R"({"action":"poll-now"})",
       "unknown variant `poll-now`, expected one of `test`, `poll_now`, `rediscover`, `backup`"},
      {R"({"action":{}})", "invalid value: map, expected map with a single key"},
      {R"({"action":{"test":null,"nope":null}})", "invalid value: map, expected map with a single key"},
      {R"({"action":{"test":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"action":null})", "invalid type: unit value, expected string or map"},
      {R"({"action":1})", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : words) EXPECT_EQ(value_error<ActionPayload>(c.text), c.error) << c.text;
}

// {"Ok": value} / {"Err": text}, as poll outcomes are stored.
struct Outcome {
  // Engaged means the outcome was Ok. When it is empty, err holds the text, so callers test ok and
  // never need to look at whether err is empty.
  std::optional<std::int64_t> ok;
  std::string err;
};
// The reader hands its callback the index of the matched word in this array, and read_outcome
// relies on 0 being "Ok". Reordering the words would swap the two branches.
constexpr std::array<std::string_view, 2> kOutcomeWords = {"Ok", "Err"};

// Templated on the input so that the same code reads from TextIn and ContentIn; the callback reads
// the payload from the input it is handed, with the type chosen by the tag.
template <class In>
Outcome read_outcome(In& in) {
  return read_externally_tagged(in, kOutcomeWords, [](std::size_t which, In& v) {
    Outcome o;
    if (which == 0)
      o.ok = read_value<std::int64_t>(v);
    else
      o.err = read_value<std::string>(v);
    return o;
  });
}

TEST(TypedExternal, SingleKeyObjects) {
  auto text = [](std::string_view t) {
    // Here the input is driven directly, without from_text, so a failed read arrives as a
    // ReadFailure exception and is turned into a string for the table.
    TextIn in(t);
    try {
      Outcome o = read_outcome(in);
      return o.ok ? "ok " + std::to_string(*o.ok) : "err " + o.err;
    } catch (ReadFailure& f) {
      return f.error.to_string();
    }
  };
  auto value = [](std::string_view t) {
    Content c = Content::from_value(parse(t).value());
    // Mode::value gives the positionless wording used for parsed values, such as "unit value" for
    // null.
    ContentIn in(c, ContentIn::Mode::value);
    try {
      Outcome o = read_outcome(in);
      return o.ok ? "ok " + std::to_string(*o.ok) : "err " + o.err;
    } catch (ReadFailure& f) {
      return f.error.to_string();
    }
  };
  // An unknown tag is refused as soon as the key ends, at column 8 for "Maybe", before its value
  // is read. A bare "Ok" is a known word without a payload, so it gets a message of its own
  // instead of the unknown variant one.
  const Case texts[] = {
      {R"({"Ok":5})", "ok 5"},
      {R"({"Err":"timeout"})", "err timeout"},
      {R"({"Ok":"x"})", "Ok: invalid type: string \"x\", expected i64 at line 1 column 9"},
      {R"({"Maybe":1})", "unknown variant `Maybe`, expected `Ok` or `Err` at line 1 column 8"},
      {R"({"Ok":1,"Err":"x"})", "expected value at line 1 column 7"},
      {R"({})", "expected value at line 1 column 2"},
      {R"("Ok")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
  };
  for (const auto& c : texts) EXPECT_EQ(text(c.text), c.error) << c.text;
  const Case values[] = {
      {R"({"Ok":5})", "ok 5"},
      {R"({"Ok":1,"Err":"x"})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: unit value, expected string or map"},
      {R"({"Err":null})", "invalid type: unit value, expected a string"},
  };
  for (const auto& c : values) EXPECT_EQ(value(c.text), c.error) << c.text;
}

TEST(TypedUuid, AcceptedFormsAndReasons) {
  auto want = parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The checks below dereference want, so the test has to stop here if the reference form does not
  // parse.
  ASSERT_TRUE(want);
  for (const char* form : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(parse_uuid(form), want) << form;
  EXPECT_EQ(format_uuid(*want), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Positions of characters count from 1, so the leading space is "at 1", but groups count from 0,
  // so "92470" is group 3. That row is still 36 characters long, which makes the group check, not
  // the length check, the one that refuses it.
  const Case bad[] = {
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid character: found ` ` at 1"},
      {"67e5504410b1426f9247bb680e5fe0c", "UUID parsing failed: invalid length: found 31"},
      {"67e5504410b1426f9247bb680e5fe0cg", "UUID parsing failed: invalid character: found `g` at 32"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-92470-b680e5fe0c8", "UUID parsing failed: invalid group length in group 3: expected 4, found 5"},
  };
  for (const auto& c : bad) EXPECT_EQ(uuid_parse_error(c.text).value_or("<read>"), c.error) << c.text;
}

TEST(TypedTime, Rfc3339) {
  using namespace std::chrono;
  // 11:30 at +03:00 is 08:30 UTC, so the first two inputs must give the same instant. A space or a
  // lower case t may separate date and time, and "utc" is accepted as a zone, but leaving the zone
  // out is an error.
  auto at = sys_days{year{2026} / 9 / 25} + hours{8} + minutes{30};
  EXPECT_EQ(parse_rfc3339("2026-09-25T08:30:00Z"), at);
  EXPECT_EQ(parse_rfc3339("2026-09-25 11:30:00+03:00"), at);
  EXPECT_EQ(parse_rfc3339("2026-09-25t08:30:00.25utc"), at + milliseconds{250});
  EXPECT_EQ(parse_rfc3339("2026-09-25T08:30:00").error(), "premature end of input");
  EXPECT_EQ(parse_rfc3339("2026-09-25T08:30:00Zx").error(), "trailing input");
  EXPECT_EQ(parse_rfc3339("2026-09-25X08:30:00Z").error(), "input contains invalid characters");
  EXPECT_EQ(parse_rfc3339("2026-13-25T08:30:00Z").error(), "input is out of range");
  // Day 30 is in range for other months, so this needs a check against the length of February and
  // not just an upper bound of 31.
  EXPECT_EQ(parse_rfc3339("2026-02-30T08:30:00Z").error(), "input is out of range");
  // Beyond what a nanosecond clock holds: refused, not wrapped around.
  EXPECT_EQ(parse_rfc3339("4026-01-01T00:00:00Z").error(), "input is out of range");
  EXPECT_EQ(parse_rfc3339("1000-01-01T00:00:00Z").error(), "input is out of range");
  // A signed 64-bit count of nanoseconds from 1970 runs out in April 2262, so this date lies just
  // inside the limit and guards against a range check that is too strict.
  EXPECT_TRUE(parse_rfc3339("2262-01-01T00:00:00Z"));
}

TEST(TypedWrite, RecordsInDeclaredOrderValuesSorted) {
  using namespace std::chrono;
  // 1500 milliseconds past midnight prints as 00:00:01.500. The value 3.0 must keep its ".0", or
  // it would read back as an integer token, and the empty note is written as null instead of being
  // left out.
  Alert a{"cpu", std::nullopt, 3.0, sys_days{year{2026} / 9 / 25} + milliseconds{1500}, {}, {{"b", 1}, {"a", -2}}};
  EXPECT_EQ(to_text(a),
            R"({"name":"cpu","note":null,"value":3.0,"at":"2026-09-25T00:00:01.500Z","tags":[],"counts":{"a":-2,"b":1}})");
  EXPECT_EQ(write(to_value(a)),
            R"({"at":"2026-09-25T00:00:01.500Z","counts":{"a":-2,"b":1},"name":"cpu","note":null,"tags":[],"value":3.0})");
  auto back = from_text<Alert>(to_text(a));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->at, a.at);
  EXPECT_EQ(back->counts, a.counts);
}

TEST(TaggedCredentials, SshAuthTable) {
  // The tag may follow the other keys, so the object is buffered until "kind" is known and then
  // replayed into the chosen variant. Faults in the tag are caught while scanning and point at the
  // token: the second "kind" ends at column 33. Faults in the variant's fields surface after the
  // replay, so they use the parsed value wording and the outer closing brace, column 28 for the
  // missing password. In array form the tag is the first element and is not counted, hence
  // "invalid length 0" for ["password"].
  const Case cases[] = {
      {R"({"auth":{"password":"p","kind":"password"}})", "<read>"},
      {R"({"auth":{"kind":"password","password":"p","passphrase":"x"}})", "<read>"},
      {R"({"auth":["private_key","k"]})", "<read>"},
      {R"({"auth":"password"})",
       "auth: invalid type: string \"password\", expected internally tagged enum SshAuth at line 1 column 18"},
      {R"({"auth":{}})", "auth: missing field `kind` at line 1 column 10"},
      {R"({"auth":[]})", "auth: missing field `kind` at line 1 column 10"},
      {R"({"auth":{"kind":"password","kind":"password"}})", "auth: duplicate field `kind` at line 1 column 33"},
      {R"({"auth":{"kind":"Password"}})",
       "auth.kind: unknown variant `Password`, expected `password` or `private_key` at line 1 column 26"},
      {R"({"auth":{"kind":5}})", "auth.kind: invalid type: integer `5`, expected variant identifier at line 1 column 17"},
      {R"({"auth":{"kind":"password"}})", "auth: missing field `password` at line 1 column 28"},
      {R"({"auth":["password"]})",
       "auth: invalid length 0, expected struct variant SshAuth::Password with 1 element at line 1 column 21"},
      {R"({"auth":["password","a","b","c"]})", "auth: invalid length 3, expected 1 element in sequence at line 1 column 33"},
      {R"({"auth":{"kind":"password","password":null}})",
       "auth: invalid type: unit value, expected a string at line 1 column 44"},
      {R"({"auth":{"kind":"password","password":"a","password":"b"}})",
       "auth: duplicate field `password` at line 1 column 58"},
      {R"({"auth":{"kind":"password","x":[1,]}})", "auth.x: trailing comma at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<SshBody>(c.text), c.error) << c.text;
  auto k = from_text<SshBody>(R"({"auth":{"kind":"private_key","private_key":"k","passphrase":null}})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->auth, SshAuth(SshPrivateKey{"k", std::nullopt}));
  EXPECT_EQ(to_text(k->auth), R"({"kind":"private_key","private_key":"k","passphrase":null})");
  EXPECT_EQ(write(to_value(k->auth)), R"({"kind":"private_key","passphrase":null,"private_key":"k"})");
}

TEST(TaggedCredentials, SnmpForms) {
  // The key of the privacy part is "priv_", with the underscore, so "priv" here is an unknown key
  // that is passed over and the member stays empty. The write below shows the real key.
  auto v3 = from_text<SnmpAuth>(R"({"kind":"usm_v3","user":"u","priv":{"x":1},"auth":{"protocol":{"sha256":null},"passphrase":"p"}})");
  ASSERT_TRUE(v3) << v3.error().to_string();
  EXPECT_EQ(*v3, SnmpAuth(SnmpV3Credentials{"u", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "p"}, std::nullopt}));
  EXPECT_EQ(write(to_value(*v3)),
            R"({"auth":{"passphrase":"p","protocol":"sha256"},"kind":"usm_v3","priv_":null,"user":"u"})");
  // Too many and too few elements are worded differently: the surplus case counts the whole
  // sequence, while the short case names the struct being filled.
  EXPECT_EQ(from_text<SnmpAuth>(R"({"kind":"usm_v3","user":"u","auth":["md5","p","x"]})").error().message,
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(from_text<SnmpAuth>(R"({"kind":"usm_v3","user":"u","auth":["md5"]})").error().message,
            "invalid length 1, expected struct SnmpV3AuthCreds with 2 elements");
  EXPECT_EQ(from_text<SnmpAuth>(R"({"kind":"usm_v3","user":"u","priv_":"aes"})").error().message,
            "invalid type: string \"aes\", expected struct SnmpV3PrivCreds");
  EXPECT_EQ(from_text<SnmpAuth>(R"({"kind":"usm_v3","user":"u","priv_":{"protocol":"aes192","passphrase":"p"}})")
                .error()
                .message,
            "unknown variant `aes192`, expected one of `des`, `des3`, `aes128`, `aes192_blumenthal`, "
            "`aes192_reeder`, `aes256_blumenthal`, `aes256_reeder`");
  // An array must give a place to both optional parts of usm_v3, even as null, so
  // ["usm_v3","u",null] is one short. In object form the same parts may simply be left out, as a
  // case further down shows.
  const Case snmp[] = {
      {R"({"kind":"community","community":"c"})", "missing field `version`"},
      {R"({"kind":"community","version":"v1","community":"c","community":"c"})", "duplicate field `community`"},
      {R"(["community","v2c"])", "invalid length 1, expected struct variant SnmpAuth::Community with 2 elements"},
      {R"(["community","v2c","c","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["usm_v3","u",null])", "invalid length 2, expected struct SnmpV3Credentials with 3 elements"},
      {R"(["usm_v3","u",null,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"community","version":"V2C","community":"c"})", "unknown variant `V2C`, expected `v1` or `v2c`"},
      {R"({"kind":"community","version":{"v1":{},"v2c":null},"community":"c"})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"community","version":null,"community":"c"})",
       "invalid type: unit value, expected string or map"},
  };
  for (const auto& c : snmp) EXPECT_EQ(from_text<SnmpAuth>(c.text).error().message, c.error) << c.text;
  EXPECT_EQ(*from_text<SnmpAuth>(R"(["community",{"v1":null},"c"])"), SnmpAuth(SnmpCommunity{SnmpVersion::V1, "c"}));
  // The single-key object form carries null only, inside credentials as everywhere else.
  EXPECT_EQ(from_text<SnmpAuth>(R"(["community",{"v1":{}},"c"])").error().message, "invalid type: map, expected unit");
  EXPECT_EQ(*from_text<SnmpAuth>(R"({"kind":"usm_v3","user":"u","auth":null,"port":1})"),
            SnmpAuth(SnmpV3Credentials{"u", std::nullopt, std::nullopt}));

  auto creds = [](std::string_view text) { return from_value<SnmpCredentials>(*parse(text)); };
  EXPECT_EQ(*creds("{}"), SnmpCredentials{});
  EXPECT_EQ(creds(R"({"port":70000})").error().message, "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(creds(R"({"auth":null})").error().message,
            "invalid type: unit value, expected internally tagged enum SnmpAuth");
  // The tag itself must be a plain string. The single-key object form that works for "version" is
  // not accepted for "kind".
  EXPECT_EQ(creds(R"({"auth":{"kind":{"community":null}}})").error().message,
            "invalid type: map, expected variant identifier");
  EXPECT_EQ(to_text(SnmpAuth(SnmpCommunity{})), R"({"kind":"community","version":"v2c","community":"public"})");
}

}  // namespace typed_test
}  // namespace corvantis::json
