/*
 * Pins the exact texts that end up in journal entries: action descriptions, the assistant suffix,
 * masking, and the shortened before and after values. Most cases are tables of JSON literals run
 * through one function and compared with the expected text. Since objects are written in the byte
 * order of their names, the expected strings list "new" before "old" whatever the order of the
 * input.
 */
#include "journal/details.hpp"

#include <gtest/gtest.h>

#include "journal/actions.hpp"

namespace corvantis::journal {
namespace details_test {

// For literals known to be valid JSON; the result is unwrapped without a check.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The count is in units, not bytes: 250 times "я" is 250 characters and 500 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A pair without a text is not an error but falls back to method and pattern, so the journalled
// routes without wording stay readable. The lookup treats the pattern as plain text:
// "/api/users/42" does not match the ":id" entry and a trailing slash makes another pattern.
TEST(JournalActions, TextsByExactMethodAndPatternElseMethodAndPattern) {
  const struct {
    const char* method;
    const char* pattern;
    const char* text;
  } cases[] = {
      {"DELETE", "/api/users/:id", "Удалён пользователь"},
      {"DELETE", "/api/roles/:id", "Удалена роль"},
      {"POST", "/api/devices", "Создано устройство"},
      {"PUT", "/api/settings/ping", "Изменены настройки ping"},
      {"PUT", "/api/topology/rules/:name/hierarchy/:device_a/:device_b",
       "Установлено ручное направление иерархии топологии"},
      {"DELETE", "/api/users/:id/notification-channels/:channel_id", "Удалён канал нотификации пользователя"},
      {"PUT", "/api/devices/:id/metrics/:name/enabled", "Включена метрика устройства (override)"},
      // Journalled routes without a text of their own.
      {"POST", "/api/alerts/:id/acknowledge", "POST /api/alerts/:id/acknowledge"},
      {"POST", "/api/alerts/:id/unsnooze", "POST /api/alerts/:id/unsnooze"},
      {"POST", "/api/service-discovery", "POST /api/service-discovery"},
      {"PUT", "/api/devices/:id/ssh_credentials", "PUT /api/devices/:id/ssh_credentials"},
      // Exact comparison: another method, a letter case or a concrete path is no match.
      {"PUT", "/api/users", "PUT /api/users"},
      {"post", "/api/users", "post /api/users"},
      {"DELETE", "/api/users/42", "DELETE /api/users/42"},
      {"POST", "/api/users/", "POST /api/users/"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_action_description(c.method, c.pattern), c.text) << c.pattern;
}

// The whole value must match, so a trailing blank, tab or NUL gives no suffix. The NUL case passes
// its length of 10 explicitly; built from the bare literal, the view would end after the 9 letters
// of "assistant" and match.
TEST(JournalActions, AssistantSuffixFromTheFirstHeaderValue) {
  const std::optional<std::string_view> confirmed = " (через ИИ-ассистента)";
  const std::optional<std::string_view> automatic = " (через ИИ-ассистента, авто-подтверждено)";
  const std::optional<std::string_view> none;
  const struct {
    std::optional<std::string_view> value;
    std::optional<std::string_view> suffix;
  } cases[] = {
      {"assistant", confirmed},
      {"assistant-auto", automatic},
      {"Assistant", none},
      {"assistant ", none},
      {"assistant\t", none},   // a tab is a permitted byte, but the value is another one
      {"ассистент", none},     // bytes outside ASCII
      {std::string_view("assistant\0", 10), none},
      {"", none},
      {none, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal_caller_suffix(c.value), c.suffix) << (c.value ? *c.value : "(absent)");

  // Two values under one name in different letter case: the answer must come from the one inserted
  // first, not from the later one.
  http::Fields headers;
  headers.insert("x-corvantis-internal-caller", "assistant-auto");
  headers.insert("X-Corvantis-Internal-Caller", "assistant");
  EXPECT_EQ(internal_caller_suffix(headers), automatic) << "the first value counts, names compare case-blind";
  EXPECT_EQ(internal_caller_suffix(http::Fields{}), none);
  EXPECT_EQ(journal_action_description("PUT", "/api/settings/ping") + std::string(*confirmed),
            "Изменены настройки ping (через ИИ-ассистента)");
}

// The secret members hold a string, null, an object and an array, and each becomes the same mask.
// The "password" inside the list stays, because it is an element and not a member name. "Password"
// differs in case and is kept; it comes first in the output because capitals sort before small
// letters.
TEST(JournalDetails, RedactsSecretNamesAtEveryDepthWhateverTheValue) {
  auto v = parse(R"({
    "password": "p", "Password": "kept", "api_key": "kept",
    "secret": null,
    "nested": {"private_key": {"pem": "x"}, "list": [{"community": "public", "n": 1}, "password", 3]},
    "read_communities": ["a", "b"],
    "provider": {"smtp_password": "s", "telegram_bot_token": "t", "openrouter_api_key": "o",
                 "self_hosted_api_key": "h", "client_secret": "c", "snmp_community": "c2",
                 "passphrase": "pp", "password_hash": "$argon2id$"}
  })");
  redact_secrets(v);
  EXPECT_EQ(json::write(v),
            R"({"Password":"kept","api_key":"kept","nested":{"list":[{"community":"<скрыто>","n":1},"password",3],)"
            R"("private_key":"<скрыто>"},"password":"<скрыто>","provider":{"client_secret":"<скрыто>",)"
            R"("openrouter_api_key":"<скрыто>","passphrase":"<скрыто>","password_hash":"<скрыто>",)"
            R"("self_hosted_api_key":"<скрыто>","smtp_password":"<скрыто>","snmp_community":"<скрыто>",)"
            R"("telegram_bot_token":"<скрыто>"},"read_communities":"<скрыто>","secret":"<скрыто>"})");
  // Masking also has to start from an array and pass through an array within an array, where the
  // outer levels have no names.
  auto top = parse(R"([{"secret": 1}, [{"password": true}]])");
  redact_secrets(top);
  EXPECT_EQ(json::write(top), R"([{"secret":"<скрыто>"},[{"password":"<скрыто>"}]])");
}

// Member order makes no difference, but 1 and 1.0 are different values. In the case with "m":null
// the new member is left out because absent and null compare equal, while the removed "z" shows
// null as its new value. A change inside a nested object is reported at the outer name with both
// objects whole.
TEST(JournalDetails, DiffOfObjectsAndOfOtherValues) {
  const struct {
    const char* before;
    const char* after;
    const char* diff;  // nullptr: no details
  } cases[] = {
      {R"({"a":1})", R"({"a":1,"b":2})", R"({"b":{"new":2,"old":null}})"},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", nullptr},
      {"1", "2", R"({"new":2,"old":1})"},
      {"1", "1.0", R"({"new":1.0,"old":1})"},
      {"null", "null", nullptr},
      {R"({"z":true,"a":[1,2]})", R"({"a":[1,2,3],"m":null})", R"({"a":{"new":[1,2,3],"old":[1,2]},"z":{"new":null,"old":true}})"},
      {R"({"a":1})", "[1]", R"({"new":[1],"old":{"a":1}})"},
      {R"({"a":{"x":1}})", R"({"a":{"x":2}})", R"({"a":{"new":{"x":2},"old":{"x":1}}})"},
  };
  // A null expected text means that no details may come back at all, not an empty object.
  for (const auto& c : cases) {
    auto d = journal_details_diff(parse(c.before), parse(c.after));
    if (!c.diff) {
      EXPECT_FALSE(d) << c.before << " / " << c.after;
    } else {
      ASSERT_TRUE(d) << c.before << " / " << c.after;
      EXPECT_EQ(json::write(*d), c.diff) << c.before << " / " << c.after;
    }
  }
}

// The two text rules meet here: a string over 200 characters is cut, but one of 199 or 200 becomes
// the "изменено" text because its two quotes push the compact form over 200. The array holding 199
// characters adds two quotes and two brackets, hence 203.
TEST(JournalDetails, SummariesAtTheirLimits) {
  const std::string s199 = repeat("a", 199), s200 = repeat("a", 200), s201 = repeat("a", 201);
  const std::string ya250 = repeat("я", 250);  // two bytes each: characters are counted, not bytes
  const struct {
    const char* what;
    json::Value value;
    json::Value summary;
  } cases[] = {
      {"199 characters: quoted text of 201", s199, "(изменено, 201 симв.)"},
      {"200 characters: quoted text of 202", s200, "(изменено, 202 симв.)"},
      {"201 characters are cut", s201, s200 + "… (201 симв.)"},
      {"250 two-byte characters", ya250, repeat("я", 200) + "… (250 симв.)"},
      {"198 characters stay", repeat("a", 198), repeat("a", 198)},
      {"5 elements stay", parse("[1,2,3,4,5]"), parse("[1,2,3,4,5]")},
      {"6 elements", parse("[1,2,3,4,5,6]"), "[6 элементов]"},
      {"8 members stay", parse(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})"),
       parse(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})")},
      {"9 members", parse(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})"), "{9 полей}"},
      {"short container with a long text", json::Array{s199}, "(изменено, 203 симв.)"},
      {"slashes are written raw", repeat("/", 198), repeat("/", 198)},
      {"numbers stay", 12345, 12345},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_value(c.value), c.summary) << c.what;

  // Unlike summarize_value, this function collapses even a single element or an empty object;
  // anything that is not a container takes the normal path.
  EXPECT_EQ(summarize_container(parse("[1]")), json::Value("[1 элементов]"));
  EXPECT_EQ(summarize_container(parse("{}")), json::Value("{0 полей}"));
  EXPECT_EQ(summarize_container(s201), json::Value(s200 + "… (201 симв.)"));
}

TEST(JournalDetails, ChangedListsCollapseTogether) {
  // Five elements are under the limit and would stay whole by themselves; they collapse here only
  // because the other side has six.
  const auto five = parse(R"({"hosts":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4","10.0.0.5"]})");
  const auto six = parse(R"({"hosts":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4","10.0.0.5","10.0.0.6"]})");
  EXPECT_EQ(json::write(*journal_details_diff(five, six)),
            R"({"hosts":{"new":"[6 элементов]","old":"[5 элементов]"}})");
  // Short containers on both sides stay whole; a long text beside a container collapses the
  // container to its count and cuts the text.
  EXPECT_EQ(json::write(*journal_details_diff(parse("[1,2]"), parse("[1,2,3]"))), R"({"new":[1,2,3],"old":[1,2]})");
  // One container is enough to tie the sides together: "[1]" is short but becomes a count, since
  // the text beside it had to be cut.
  const auto long_text = json::Value(repeat("b", 201));
  auto pair = summarize_change(parse("[1]"), long_text);
  EXPECT_EQ(pair.first, json::Value("[1 элементов]"));
  EXPECT_EQ(pair.second, json::Value(repeat("b", 200) + "… (201 симв.)"));
  // Scalars are summarised one by one.
  auto scalars = summarize_change(json::Value(repeat("c", 199)), json::Value(7));
  // Without a container the sides are independent: 199 characters and two quotes give 201 and are
  // replaced, while the number 7 stays as it is.
  EXPECT_EQ(scalars.first, json::Value("(изменено, 201 симв.)"));
  EXPECT_EQ(scalars.second, json::Value(7));
}

// Both the password and the nested secret differ in the input, yet the host is the sole change
// reported: after masking the other members are equal. A password that was merely changed gives no
// details at all, but one that was absent before is reported with null as the old value, so the
// journal shows that it was set and not what it is.
TEST(JournalDetails, RedactedDiffMasksBothSidesFirst) {
  const auto before = parse(R"({"smtp_host":"a","smtp_password":"old-secret","nested":[{"secret":"x"}]})");
  const auto after = parse(R"({"smtp_host":"b","smtp_password":"new-secret","nested":[{"secret":"y"}]})");
  auto d = redacted_details_diff(before, after);
  ASSERT_TRUE(d);
  EXPECT_EQ(json::write(*d), R"({"smtp_host":{"new":"b","old":"a"}})");
  EXPECT_FALSE(redacted_details_diff(parse(R"({"password":"a"})"), parse(R"({"password":"b"})")));
  EXPECT_EQ(json::write(*redacted_details_diff(parse("{}"), parse(R"({"password":"b"})"))),
            R"({"password":{"new":"<скрыто>","old":null}})");
}

}  // namespace details_test
}  // namespace corvantis::journal
