/*
 * Runs JSON texts through the body reader and then through the API checks, so the tables cover
 * both kinds of refusal: those of the reader, with a status, and those of the checks, with a
 * message. Accepted bodies are also examined for the trimming that the checks do in place.
 */
#include "notify/api.hpp"

#include <gtest/gtest.h>

#include "json/body.hpp"

namespace corvantis::notify {
namespace api_test {

template <class T>
std::expected<T, json::Rejection> body(std::string_view text) {
  return json::read_json_body<T>("application/json", text);
}

TEST(RuleBody, ReadsAndChecksInOrder) {
  struct Case {
    std::string json;
    std::string refusal;  // "" passes; a status prefix "422 " or "400 " for reader refusals
  };
  // The required fields besides the name, valid in themselves, so that each row built on it fails
  // only for what it adds.
  const std::string base = R"("enabled":true,"min_level":"Warning","notify_on_activate":true,"notify_on_clear":false)";
  // The second row has both a blank name and a bad weekday and expects the name's message, which
  // fixes the order of the checks. A lower-case "warning" and a null repeat_after_seconds are
  // already refused by the reader. The last two rows give the body as an array: ten elements are
  // too few, while twelve pass, so the remaining ones may be left out.
  const std::vector<Case> cases{
      {"{\"name\":\" night shift \"," + base + "}", ""},
      {"{\"name\":\"   \"," + base + ",\"days_of_week\":[\"x\"]}", "name must not be empty"},
      {"{\"name\":\"n\"," + base + ",\"active_from\":\"08:30\"}",
       "active_from and active_to must be set together, or both left unset"},
      {"{\"name\":\"n\"," + base + ",\"active_to\":\"08:30:00\"}",
       "active_from and active_to must be set together, or both left unset"},
      {"{\"name\":\"n\"," + base + ",\"active_from\":\"22:00\",\"active_to\":\"06:00\",\"days_of_week\":[\"Mon\",\"Sun\"]}", ""},
      {"{\"name\":\"n\"," + base + ",\"days_of_week\":[\"Mon\",\"Tues\"]}",
       "invalid days_of_week entry 'Tues' \xE2\x80\x94 must be one of Mon/Tue/Wed/Thu/Fri/Sat/Sun"},
      {"{\"name\":\"n\"," + base + ",\"days_of_week\":[\"mon\"]}",
       "invalid days_of_week entry 'mon' \xE2\x80\x94 must be one of Mon/Tue/Wed/Thu/Fri/Sat/Sun"},
      {"{\"name\":\"n\"," + base + ",\"days_of_week\":[\"Mon \"]}",
       "invalid days_of_week entry 'Mon ' \xE2\x80\x94 must be one of Mon/Tue/Wed/Thu/Fri/Sat/Sun"},
      {"{\"name\":\"n\"," + base +
           ",\"subnets\":[{\"ip\":\"10.0.0.0\",\"mask\":\"255.0.0.0\"},{\"ip\":\"10.0.0.0\",\"mask\":\"255.0.255.0\"}]}",
       "subnets[1]: invalid subnet mask '255.0.255.0': bits are not a contiguous run of 1s followed by 0s"},
      {R"({"name":"n","enabled":true,"min_level":"warning","notify_on_activate":true,"notify_on_clear":false})",
       "422 "},
      {"{\"name\":\"n\"," + base + ",\"repeat_after_seconds\":null}", "422 "},
      {R"({"enabled":true,"min_level":"Info","notify_on_activate":true})", "422 "},
      {R"([null,"n",true,"Info",[],[],[],null,null,[]])", "422 "},
      {R"([null,"n",true,"Info",[],[],[],null,null,[],true,false])", ""},
  };
  for (const auto& c : cases) {
    auto b = body<NotificationRuleBody>(c.json);
    if (!b) {
      // A reader refusal is reduced to its status and a space, for example "422 ". A row that
      // should pass but cannot be read fails here, because "422 " differs from "".
      EXPECT_EQ(std::to_string(b.error().status) + " ", c.refusal) << c.json << ": " << b.error().text;
      continue;
    }
    const auto refusal = check_rule_body(*b);
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.json;
  }
  // The loop compares refusals only, so the trimmed name is checked on a body read afresh.
  auto trimmed = body<NotificationRuleBody>("{\"name\":\" night shift \"," + base + "}");
  ASSERT_TRUE(trimmed);
  check_rule_body(*trimmed);
  EXPECT_EQ(trimmed->name, "night shift");
  auto short_array = body<NotificationRuleBody>(R"([null,"n",true,"Info",[],[],[],null,null,[]])");
  // The ten-element row again, this time for the text: the message must give the length found and
  // the full number of elements.
  EXPECT_NE(short_array.error().text.find("invalid length 10, expected struct NotificationRuleBody with 17 elements"),
            std::string::npos)
      << short_array.error().text;
}

TEST(WindowBody, ChecksNameThenBoundsThenSubnets) {
  struct Case {
    std::string json;
    std::string refusal;
  };
  // Equal bounds pass, and one second the wrong way round is refused. The third row has a blank
  // name as well as reversed bounds and expects the name's message, so the name is checked first.
  const std::vector<Case> cases{
      {R"({"name":" w ","enabled":true,"starts_at":"2025-03-01T08:00:00Z","ends_at":"2025-03-01T08:00:00Z"})", ""},
      {R"({"name":"w","enabled":true,"starts_at":"2025-03-01T08:00:00Z","ends_at":"2025-03-01T07:59:59Z"})",
       "ends_at must not be before starts_at"},
      {R"({"name":" ","enabled":true,"starts_at":"2025-03-01T08:00:00Z","ends_at":"2025-03-01T07:59:59Z"})",
       "name must not be empty"},
      {R"({"name":"w","enabled":true,"starts_at":"2025-03-01T08:00:00Z","ends_at":"2025-03-02T08:00:00Z",
           "subnets":[{"ip":"10.0.0.256","mask":"255.255.255.0"}]})",
       "subnets[0]: invalid ip '10.0.0.256': invalid IPv4 address syntax"},
  };
  for (const auto& c : cases) {
    auto b = body<MaintenanceWindowBody>(c.json);
    ASSERT_TRUE(b) << c.json << ": " << b.error().text;
    EXPECT_EQ(check_window_body(*b).value_or(""), c.refusal) << c.json;
  }
  auto empty = body<MaintenanceWindowBody>("[]");
  ASSERT_FALSE(empty);
  // The empty array is reported as length 1, not 0.
  EXPECT_NE(empty.error().text.find("invalid length 1, expected struct MaintenanceWindowBody with 8 elements"),
            std::string::npos)
      << empty.error().text;
}

TEST(ChannelBody, TrimsAndChecksWebhookAndEmailTargets) {
  struct Case {
    std::string json;
    std::string refusal;
    std::string target = "";
  };
  const std::vector<Case> cases{
      {R"({"kind":"webhook","target":"  https://hooks.example.org/x  ","enabled":true})", "", "https://hooks.example.org/x"},
      {R"({"kind":"email","target":"   ","enabled":true})", "target must not be empty"},
      {R"({"kind":"telegram","target":" \u00a0 ","enabled":true})", "target must not be empty"},
      {R"({"kind":"email","target":" not an address ","enabled":true})",
       "email target must be a valid mailbox: missing '@'"},
      {R"({"kind":"email","target":"ops@example.org\r\nBcc: all@example.org","enabled":true})",
       "email target must be a valid mailbox: line break in mailbox"},
      {R"({"kind":"email","target":"Ops <ops@example.org","enabled":true})",
       "email target must be a valid mailbox: unclosed angle bracket"},
      {R"({"kind":"email","target":" \"On call\" <ops@example.org>\n","enabled":true})", "",
       "\"On call\" <ops@example.org>"},
      {R"({"kind":"telegram","target":" not an address ","enabled":true})", "", "not an address"},
      {R"({"kind":"webhook","target":"http://127.1/","enabled":true})",
       "webhook target must not point at a private, loopback, or link-local address (127.0.0.1)"},
  };
  for (const auto& c : cases) {
    auto b = body<NotificationChannelBody>(c.json);
    ASSERT_TRUE(b) << c.json;
    EXPECT_EQ(check_channel_body(*b).value_or(""), c.refusal) << c.json;
    // The target is compared only for accepted rows; refused rows leave the expected target at its
    // default.
    if (c.refusal.empty()) {
      EXPECT_EQ(b->target, c.target);
    }
  }
  // An unknown kind is refused by the reader with 422, so check_channel_body never sees such a
  // body.
  auto unknown = body<NotificationChannelBody>(R"({"kind":"sms","target":"x","enabled":true})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 422);
  EXPECT_NE(unknown.error().text.find("unknown variant `sms`, expected one of `email`, `telegram`, `webhook`"),
            std::string::npos)
      << unknown.error().text;
}

}  // namespace api_test
}  // namespace corvantis::notify
