/*
 * Checks how the three request bodies are read from JSON and which titles count as blank. Each
 * body comes back from the reader as one string, either the value's JSON or the status with the
 * rejection text, so one table of inputs and expected texts covers success and failure alike. No
 * store, session or coroutine takes part.
 */
#include "assistant/conversations.hpp"

#include <gtest/gtest.h>

#include "json/body.hpp"

namespace corvantis::assistant {
namespace conversations_test {

// A body read as T: the value written back as JSON text, or "<status> <rejection text>".
template <class T>
std::string read(std::string_view body) {
  // The content type is fixed to JSON, so the outcome depends on the body alone.
  auto r = json::read_json_body<T>(std::string_view("application/json"), body);
  if (!r) return std::to_string(r.error().status) + " " + r.error().text;
  return json::to_text(json::to_value(*r));
}

TEST(ConversationBodies, ObjectAndArrayForms) {
  struct Case {
    std::string_view body, expected;
  };
  // Unknown keys are skipped, but a surplus array element is refused, with 400 instead of 422.
  // Columns count from 1: in {"title":7} the 7 is character 10, and a duplicate is reported at the
  // closing quote of the second key, character 20.
  const std::vector<Case> create = {
      {"{}", R"({"title":null})"},
      {R"({"title":null})", R"({"title":null})"},
      {"[]", R"({"title":null})"},
      {R"(["x"])", R"({"title":"x"})"},
      {R"({"title":"","other":[1,{"deep":true}]})", R"({"title":""})"},
      {R"({"title":7})", "422 Failed to deserialize the JSON body into the target type: title: invalid type: "
                         "integer `7`, expected a string at line 1 column 10"},
      {R"({"title":"a","title":"b"})", "422 Failed to deserialize the JSON body into the target type: duplicate "
                                       "field `title` at line 1 column 20"},
      {R"(["x", 1])", "400 Failed to parse the request body as JSON: trailing characters at line 1 column 7"},
  };
  for (const auto& c : create) EXPECT_EQ(read<CreateConversationBody>(c.body), c.expected) << c.body;

  // The flag is required, so {} and [] fail here although both are valid for the create body. For
  // a wrong type the column marks the end of the value: "yes" fills characters 24 to 28, null 24
  // to 27.
  const std::vector<Case> update = {
      {R"({"auto_approve_writes":true})", R"({"auto_approve_writes":true})"},
      {"[true]", R"({"auto_approve_writes":true})"},
      {"{}", "422 Failed to deserialize the JSON body into the target type: missing field `auto_approve_writes` "
             "at line 1 column 2"},
      {"[]", "422 Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
             "UpdateConversationSettingsBody with 1 element at line 1 column 2"},
      {R"({"auto_approve_writes":"yes"})", "422 Failed to deserialize the JSON body into the target type: "
                                           "auto_approve_writes: invalid type: string \"yes\", expected a boolean "
                                           "at line 1 column 28"},
      {R"({"auto_approve_writes":null})", "422 Failed to deserialize the JSON body into the target type: "
                                          "auto_approve_writes: invalid type: null, expected a boolean at line 1 "
                                          "column 27"},
      {R"({"auto_approve_writes": true, "auto_approve_writes": false})",
       "422 Failed to deserialize the JSON body into the target type: duplicate field `auto_approve_writes` at line "
       "1 column 51"},
  };
  for (const auto& c : update) EXPECT_EQ(read<UpdateConversationSettingsBody>(c.body), c.expected) << c.body;

  // Empty content passes at this level. An unknown key is skipped, so the missing field is
  // reported only at the closing brace, character 13.
  const std::vector<Case> send = {
      {R"({"content":""})", R"({"content":""})"},
      {R"({"text":"hi"})", "422 Failed to deserialize the JSON body into the target type: missing field `content` "
                           "at line 1 column 13"},
      {"[]", "422 Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
             "SendMessageBody with 1 element at line 1 column 2"},
  };
  for (const auto& c : send) EXPECT_EQ(read<SendMessageBody>(c.body), c.expected) << c.body;
}

TEST(ConversationTitle, BlankByUnicodeWhiteSpaceBecomesTheDefault) {
  struct Case {
    std::optional<std::string> requested;
    std::string title;
  };
  // The first two cases differ in cause: without a title there is no string to trim, while the
  // empty one trims to nothing.
  const std::vector<Case> cases = {
      {std::nullopt, "Новый чат"},
      {"", "Новый чат"},
      {" \t\n\v\f\r", "Новый чат"},
      // Next line, no-break space, en quad, ideographic space.
      {"\u0085\u00a0\u2000\u3000", "Новый чат"},
      // Kept byte for byte, white space around it included.
      {"  two  words\u00a0", "  two  words\u00a0"},
      // A zero-width space is not white space.
      {"\u200b", "\u200b"},
      {"\u00a0x", "\u00a0x"},
  };
  // value_or keeps the failure message printable when no title was given.
  for (const auto& c : cases) EXPECT_EQ(conversation_title(c.requested), c.title) << c.requested.value_or("<none>");
}

}  // namespace conversations_test
}  // namespace corvantis::assistant
