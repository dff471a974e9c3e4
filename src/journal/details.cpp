/*
 * Builds the before and after details of a journal entry in three steps: mask secret members, find
 * what differs, shorten what is long. Masking changes its argument in place and has to come before
 * the comparison; shortening comes after it, so differences are found on the full values. The
 * entry point that does all of this works on its own copies.
 */
#include "journal/details.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace corvantis::journal {

namespace {

// Names are compared whole, which is why "smtp_password" has an entry beside "password"; a new
// secret field needs its own entry here.
constexpr std::string_view kSecretNames[] = {
    "secret",          "password",         "community",          "passphrase",         "private_key",
    "password_hash",   "smtp_password",    "client_secret",      "snmp_community",     "read_communities",
    "telegram_bot_token", "openrouter_api_key", "self_hosted_api_key",
};

// The text limit is the longest length still kept, whereas the two limits below are the first size
// that is collapsed: 200 characters pass this limit, 6 elements do not pass theirs.
constexpr std::size_t kTextLimit = 200;
constexpr std::size_t kArrayLimit = 6;
constexpr std::size_t kObjectLimit = 9;

bool is_secret_name(std::string_view name) {
  return std::find(std::begin(kSecretNames), std::end(kSecretNames), name) != std::end(kSecretNames);
}

// Scalar values of UTF-8 text; a byte that starts no well-formed sequence counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n)
    if (!text::decode_utf8(s, pos)) ++pos;
  return n;
}

// The byte length of the first `count` scalar values.
std::size_t prefix_bytes(std::string_view s, std::size_t count) {
  // Steps exactly as char_count does, so a cut at this offset never splits a well-formed
  // character.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n)
    if (!text::decode_utf8(s, pos)) ++pos;
  return pos;
}

json::Value count_text(const json::Array& a) { return "[" + std::to_string(a.size()) + " элементов]"; }
json::Value count_text(const json::Object& o) { return "{" + std::to_string(o.size()) + " полей}"; }

bool is_container(const json::Value& v) { return v.is_array() || v.is_object(); }

}  // namespace

// A secret member is replaced whole without looking inside, so a nested key object leaves no
// trace. Other members and array elements are searched further; a bare scalar has no name and
// stays.
void redact_secrets(json::Value& value) {
  if (auto* object = value.as_object()) {
    for (auto& [name, member] : *object) {
      if (is_secret_name(name))
        member = json::Value(kRedactedText);
      else
        redact_secrets(member);
    }
  } else if (auto* array = value.as_array()) {
    for (auto& element : *array) redact_secrets(element);
  }
}

json::Value summarize_value(const json::Value& value) {
  if (const auto* s = value.as_string()) {
    const auto n = char_count(*s);
    if (n > kTextLimit)
      return std::string(s->substr(0, prefix_bytes(*s, kTextLimit))) + "… (" + std::to_string(n) + " симв.)";
  } else if (const auto* a = value.as_array()) {
    if (a->size() >= kArrayLimit) return count_text(*a);
  } else if (const auto* o = value.as_object()) {
    if (o->size() >= kObjectLimit) return count_text(*o);
  }
  // Strings within the limit get here too, and their quotes count: 199 characters make 201 in
  // compact form and are replaced by the "изменено" text, while 198 make exactly 200 and stay.
  const auto compact = json::write(value);
  const auto n = char_count(compact);
  if (n <= kTextLimit) return value;
  return "(изменено, " + std::to_string(n) + " симв.)";
}

json::Value summarize_container(const json::Value& value) {
  if (const auto* a = value.as_array()) return count_text(*a);
  if (const auto* o = value.as_object()) return count_text(*o);
  return summarize_value(value);
}

std::pair<json::Value, json::Value> summarize_change(const json::Value& before, const json::Value& after) {
  if (!is_container(before) && !is_container(after)) return {summarize_value(before), summarize_value(after)};
  // Containers stay whole only if neither side needs shortening. Otherwise both collapse, so lists
  // of 5 and 6 elements read as two counts instead of a full list beside a count.
  if (summarize_value(before) == before && summarize_value(after) == after) return {before, after};
  return {summarize_container(before), summarize_container(after)};
}

namespace {
json::Value change_pair(const json::Value& before, const json::Value& after) {
  auto [old_value, new_value] = summarize_change(before, after);
  json::Object pair;
  pair.emplace("new", std::move(new_value));
  pair.emplace("old", std::move(old_value));
  return json::Value(std::move(pair));
}
}  // namespace

// Merges two sorted maps in one pass. At each step the smaller name is taken, or both sides when
// the names are equal. For {a, z} against {a, m} the steps are a from both, m from after, z from
// before.
std::optional<json::Value> journal_details_diff(const json::Value& before, const json::Value& after) {
  const auto* b = before.as_object();
  const auto* a = after.as_object();
  if (b && a) {
    static const json::Value null_value;
    json::Object changed;
    // Both maps are in byte order of their names: walk them together.
    auto bi = b->begin();
    auto ai = a->begin();
    while (bi != b->end() || ai != a->end()) {
      const bool take_b = ai == a->end() || (bi != b->end() && bi->first <= ai->first);
      const bool take_a = bi == b->end() || (ai != a->end() && ai->first <= bi->first);
      const std::string& name = take_b ? bi->first : ai->first;
      const json::Value& bv = take_b ? bi->second : null_value;
      const json::Value& av = take_a ? ai->second : null_value;
      // An absent member was given as null, so adding a member whose value is null is no change.
      if (!(bv == av)) changed.emplace(name, change_pair(bv, av));
      if (take_b) ++bi;
      if (take_a) ++ai;
    }
    if (changed.empty()) return std::nullopt;
    return json::Value(std::move(changed));
  }
  if (before == after) return std::nullopt;
  return change_pair(before, after);
}

// Takes copies, so the caller's documents keep their secrets. A changed password leaves no entry,
// since both sides hold the same mask by then; a newly added one shows null against the mask.
std::optional<json::Value> redacted_details_diff(json::Value before, json::Value after) {
  redact_secrets(before);
  redact_secrets(after);
  return journal_details_diff(before, after);
}

}  // namespace corvantis::journal
