/*
 * Builds a journal entry from a finished API write and stores it, turning a storage error into a
 * log line. journal_recorder has journal_entry_of fill the entry, then awaits the append through
 * attempt, which hands an exception back as a value to test.
 */
#include "journal/recorder.hpp"

#include "core/attempt.hpp"
#include "core/random_uuid.hpp"
#include "journal/actions.hpp"
#include "logging/log.hpp"

namespace corvantis::journal {

namespace {
constexpr std::string_view kWebTarget = "corvantis_web";
}  // namespace

JournalEntry journal_entry_of(const RecordedAction& action, Timestamp now) {
  JournalEntry e;
  e.id = random_uuid();
  e.ts = now;
  e.username = action.username;
  e.domain = action.domain;
  e.action = journal_action_description(action.method, action.pattern);
  if (action.internal_caller) {
    // A caller value without a known suffix leaves the text unchanged: "assistant" adds one,
    // "Assistant" does not.
    if (auto suffix = internal_caller_suffix(std::string_view(*action.internal_caller))) e.action += *suffix;
  }
  e.method = action.method;
  e.path = action.pattern;
  if (action.details) {
    e.object = action.details->object;
    e.details = action.details->details;
  }
  return e;
}

// The action is taken by value so the coroutine owns it across suspensions; the store is a
// reference and must outlive the append.
awaitable<void> journal_recorder(JournalStore& store, RecordedAction action) {
  auto entry = journal_entry_of(action, std::chrono::system_clock::now());
  // A copy: the warning below names the entry's fields.
  const auto appended = co_await attempt([&] { return store.append(entry); });
  if (!appended) {
    CORVANTIS_LOG_WARN(kWebTarget, "journal: failed to record action", field("error", appended.error().message()),
                       field("username", entry.username), field("domain", entry.domain),
                       field("action", entry.action));
  }
}

}  // namespace corvantis::journal
