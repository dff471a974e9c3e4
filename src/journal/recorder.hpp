// Recording one successful API write in the audit journal, as the administrator and area
// route layers hand it over after the handler has answered.
#pragma once

#include <optional>
#include <string>

#include "http/message.hpp"
#include "journal/store.hpp"

namespace corvantis::journal {

// What the route layer knows of one successful write.
struct RecordedAction {
  std::string username;
  std::string domain;
  std::string method;
  // The matched route pattern ("/api/devices/:id"), never the request's own path.
  std::string pattern;
  // The first value of the internal-caller header, read before the handler ran.
  std::optional<std::string> internal_caller;
  // What the handler attached to its answer, if anything.
  std::optional<http::JournalDetails> details;
};

// The entry of an action: a new random id, `now`, the action text with the assistant's
// suffix, the pattern as path, object and details from the handler's attachment.
JournalEntry journal_entry_of(const RecordedAction& action, Timestamp now);

// Appends the action's entry, stamped with the current time. Never throws: a failed append
// is logged (WARN "journal: failed to record action", target "corvantis_web", with `error`,
// `username`, `domain` and `action`) and the caller's answer goes out unchanged.
awaitable<void> journal_recorder(JournalStore& store, RecordedAction action);

}  // namespace corvantis::journal
