// Change details of journal entries: masking of secret members and the before/after
// difference that write handlers attach to their answers, with long values summarised so an
// entry never carries a whole document. Pure functions; safe from any thread.
//
// Write handlers call redacted_details_diff, which masks both sides before comparing, so no
// handler can put a secret into the journal by forgetting the masking step.
#pragma once

#include <optional>
#include <utility>

#include "json/value.hpp"

namespace corvantis::journal {

// The text every masked value is replaced by.
inline constexpr std::string_view kRedactedText = "<скрыто>";

// Replaces, at every depth of objects and arrays, the value of each member whose name is one
// of the secret names (exact, case-sensitive) by "<скрыто>", whatever that value is.
void redact_secrets(json::Value& value);

// Long values as short texts (counts in Unicode scalar values): a string over 200 characters
// is cut to 200 and marked "… (N симв.)"; arrays of 6 or more elements become
// "[N элементов]"; objects of 9 or more members "{N полей}"; any other value whose compact
// JSON text is longer than 200 characters "(изменено, N симв.)".
json::Value summarize_value(const json::Value& value);
// Arrays and objects as their count text whatever their size; other values as above.
json::Value summarize_container(const json::Value& value);
// The (old, new) pair written for one changed value.
std::pair<json::Value, json::Value> summarize_change(const json::Value& before, const json::Value& after);

// For two objects, {name: {"new", "old"}} for each member that differs (an absent member
// counting as null); otherwise {"new", "old"} when the values differ. None when nothing
// differs.
std::optional<json::Value> journal_details_diff(const json::Value& before, const json::Value& after);

// redact_secrets on both sides, then journal_details_diff.
std::optional<json::Value> redacted_details_diff(json::Value before, json::Value after);

}  // namespace corvantis::journal
