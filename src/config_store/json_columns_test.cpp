/*
 * Pins the list columns' contract from both sides: the exact text written for a list, and what the
 * reader accepts or refuses. Lists are written with list_column_json and read back with
 * read_list_column_text, so a change in either direction breaks the round trips. Refusal messages
 * are compared as text, because a store passes them on unchanged. Nothing here needs a database.
 */
#include "config_store/json_columns.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

namespace corvantis::config_store {
namespace json_columns_test {

// The expected JSON below repeats these two texts as literals, so changing an id here means
// changing it there too.
const Uuid kUser = boost::uuids::string_generator()("6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11");
const Uuid kRole = boost::uuids::string_generator()("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");

// The reader's message for a stored text that must not read as a list of T.
template <class T>
std::string refusal(std::string_view text) {
  // T cannot be deduced from the text, so each caller names the element type.
  auto r = read_list_column_text<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  // error() may not be called on a list that did read, so that case yields "(read)", which equals
  // no expected message and makes the caller's comparison fail too.
  return r ? std::string("(read)") : r.error().to_string();
}

TEST(JsonColumns, WrittenFormsAreSortedArraysWithEveryMember) {
  EXPECT_EQ(list_column_json(std::vector<SubnetTarget>{}).text, "[]");
  EXPECT_EQ(list_column_json(std::vector<SubnetTarget>{{"10.0.0.0", "255.0.0.0"}}).text,
            R"([{"ip":"10.0.0.0","mask":"255.0.0.0"}])");
  EXPECT_EQ(list_column_json(std::vector<Uuid>{kUser}).text, R"(["6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11"])");
  // The two kinds differ in shape and not by a tag: a user is a bare string, a role an object with
  // one member.
  EXPECT_EQ(list_column_json(std::vector<RecipientRef>{RecipientRef::user(kUser), RecipientRef::role(kRole)}).text,
            R"(["6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11",{"role":"a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"}])");
  // Keys in byte order, an absent reason as null.
  const std::vector<EscalationLevel> levels{{2, {RecipientRef::role(kRole)}, std::nullopt}, {5, {}, "night shift"}};
  // The struct declares recipients before reason, but the text has reason first, since "rea" sorts
  // before "rec". The second level shows that an empty recipient list is written as [] and not
  // left out.
  EXPECT_EQ(list_column_json(levels).text,
            R"([{"after_repeats":2,"reason":null,"recipients":[{"role":"a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"}]},)"
            R"({"after_repeats":5,"reason":"night shift","recipients":[]}])");
}

TEST(JsonColumns, EveryElementTypeReadsBackWhatWasWritten) {
  // The second subnet is not a valid one on purpose: its texts must come back unchanged, as
  // neither writing nor reading checks them.
  const std::vector<SubnetTarget> subnets{{"10.1.0.0", "255.255.0.0"}, {"bad", "also bad"}};
  // The empty name must survive as an element of its own and not be dropped.
  const std::vector<std::string> names{"core", "", "Mon"};
  const std::vector<Uuid> ids{kUser, kRole};
  const std::vector<RecipientRef> recipients{RecipientRef::role(kRole), RecipientRef::user(kUser)};
  // Covers both states of the optional reason, nested recipients of both kinds, and 0 as the
  // lowest repeat count.
  const std::vector<EscalationLevel> levels{{0, recipients, "first"}, {3, {}, std::nullopt}};
  EXPECT_EQ(read_list_column_text<SubnetTarget>(list_column_json(subnets).text), subnets);
  EXPECT_EQ(read_list_column_text<std::string>(list_column_json(names).text), names);
  EXPECT_EQ(read_list_column_text<Uuid>(list_column_json(ids).text), ids);
  EXPECT_EQ(read_list_column_text<RecipientRef>(list_column_json(recipients).text), recipients);
  EXPECT_EQ(read_list_column_text<EscalationLevel>(list_column_json(levels).text), levels);
  // The value overload reads the same.
  EXPECT_EQ(read_list_column<EscalationLevel>(list_column_value(levels)), levels);
  EXPECT_EQ(read_list_column_text<std::string>("[]"), std::vector<std::string>());
}

TEST(JsonColumns, LenientFormsThatRead) {
  // Unknown members are skipped; the array form of a record reads by position with defaults.
  auto subnets = read_list_column_text<SubnetTarget>(
      R"([{"mask": "255.255.255.0", "ip": "192.0.2.0", "note": [1]}, ["198.51.100.0", "255.255.255.0"]])");
  // Fatal on purpose: the next line dereferences the result, which is undefined when the read
  // failed.
  ASSERT_TRUE(subnets.has_value()) << subnets.error().to_string();
  EXPECT_EQ(*subnets, (std::vector<SubnetTarget>{{"192.0.2.0", "255.255.255.0"}, {"198.51.100.0", "255.255.255.0"}}));

  // Only after_repeats is required, so {"after_repeats": 3} and the positional [2] both get an
  // empty recipient list and no reason. [7, [], "r"] fills the fields in the order the binding
  // lists them, which makes that order part of the stored format.
  auto levels = read_list_column_text<EscalationLevel>(
      R"([{"after_repeats": 3}, {"after_repeats": 4, "reason": null, "x": 1}, [2], [7, [], "r"]])");
  ASSERT_TRUE(levels.has_value()) << levels.error().to_string();
  const std::vector<EscalationLevel> want{{3, {}, std::nullopt}, {4, {}, std::nullopt}, {2, {}, std::nullopt}, {7, {}, "r"}};
  EXPECT_EQ(*levels, want);

  // Users in every UUID text form; a role object with an extra member.
  auto recipients = read_list_column_text<RecipientRef>(
      R"(["{6F1C0F6E-3B8E-4F4E-9A57-0D2D7F5B1C11}", "urn:uuid:6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11",)"
      R"( "6f1c0f6e3b8e4f4e9a570d2d7f5b1c11", {"role": "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", "name": "ops"}])");
  // All three string spellings (braces with upper case, the urn prefix, no hyphens) must give the
  // same user id.
  ASSERT_TRUE(recipients.has_value()) << recipients.error().to_string();
  EXPECT_EQ(*recipients, (std::vector<RecipientRef>{RecipientRef::user(kUser), RecipientRef::user(kUser),
                                                    RecipientRef::user(kUser), RecipientRef::role(kRole)}));
}

// Each text holds a fault that must refuse the list as a whole. Expected messages are complete
// texts, except for the UUID one.
TEST(JsonColumns, RefusalsFailTheWholeList) {
  const std::string_view untagged = "data did not match any variant of untagged enum RecipientRef";
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The first three texts fail on the outer value, before an element is looked at; the last fails
  // on its element.
  const Case texts[] = {
      {"null", "invalid type: unit value, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"("core")", R"(invalid type: string "core", expected a sequence)"},
      {"[1]", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : texts) EXPECT_EQ(refusal<std::string>(c.text), c.message) << c.text;

  // Only the start of the message is pinned: rfind with position 0 can match nowhere but at the
  // front, so a result of 0 means the text begins with this prefix.
  EXPECT_EQ(refusal<Uuid>(R"(["6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11", "not-a-uuid"])").rfind("UUID parsing failed: ", 0), 0u);

  // Both fields are required, so an array must have exactly two items: one is too short and three
  // is too long. The repeated ip is noticed because the text is buffered with its repeated keys
  // kept.
  const Case subnets[] = {
      {R"([{"ip": "10.0.0.0"}])", "missing field `mask`"},
      {R"([["10.0.0.0"]])", "invalid length 1, expected struct SubnetTarget with 2 elements"},
      {R"([["10.0.0.0", "255.0.0.0", "x"]])", "invalid length 3, expected fewer elements in array"},
      {R"(["10.0.0.0/8"])", R"(invalid type: string "10.0.0.0/8", expected struct SubnetTarget)"},
      {R"([{"ip": "10.0.0.0", "mask": "255.0.0.0", "ip": "10.0.0.1"}])", "duplicate field `ip`"},
  };
  for (const auto& c : subnets) EXPECT_EQ(refusal<SubnetTarget>(c.text), c.message) << c.text;

  // A wrong type, an unknown member, a bad UUID string and a bad UUID inside a role object all end
  // in the same message, so the text alone does not tell them apart.
  const Case recipients[] = {
      {"[5]", std::string(untagged)},
      {R"([{"user": "6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11"}])", std::string(untagged)},
      {R"(["nobody"])", std::string(untagged)},
      {R"([{"role": "nobody"}])", std::string(untagged)},
  };
  for (const auto& c : recipients) EXPECT_EQ(refusal<RecipientRef>(c.text), c.message) << c.text;

  // 4294967296 is 2^32, one above the largest u32. A missing recipients member gets its default,
  // but an explicit null is refused, unlike a null reason. In the last text the first level is
  // valid, yet the bad recipient in the second still fails the whole list and surfaces the nested
  // type's message.
  const Case levels[] = {
      {R"([{"recipients": []}])", "missing field `after_repeats`"},
      {R"([{"after_repeats": 3, "recipients": null}])", "invalid type: unit value, expected a sequence"},
      {R"([{"after_repeats": 3, "reason": 5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"after_repeats": 4294967296}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"after_repeats": -1}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"after_repeats": 1.5}])", "invalid type: floating point `1.5`, expected u32"},
      {"[[]]", "invalid length 0, expected struct EscalationLevel with 3 elements"},
      {"[[1, [], null, 4]]", "invalid length 4, expected fewer elements in array"},
      {R"(["soon"])", R"(invalid type: string "soon", expected struct EscalationLevel)"},
      {R"([{"after_repeats": 1, "after_repeats": 2}])", "duplicate field `after_repeats`"},
      {R"([{"after_repeats": 1}, {"after_repeats": 1, "recipients": [7]}])", std::string(untagged)},
  };
  for (const auto& c : levels) EXPECT_EQ(refusal<EscalationLevel>(c.text), c.message) << c.text;
}

}  // namespace json_columns_test
}  // namespace corvantis::config_store
