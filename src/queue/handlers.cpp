/*
 * Finds gaps in the handler table and runs a job through its entry.
 */
#include "queue/handlers.hpp"

namespace corvantis::queue {

std::optional<QueueKind> JobHandlers::first_missing() const noexcept {
  for (auto kind : kAllQueueKinds) {
    if (!table_[index(kind)]) return kind;
  }
  return std::nullopt;
}

awaitable<void> JobHandlers::dispatch(Job job) const {
  const auto* handler = find(job.queue);
  // Inside a coroutine, so this throws when the operation is awaited, not at the call.
  if (!handler) throw Error("no handler for job kind '" + std::string(as_str(job.queue)) + "'");
  co_await (*handler)(std::move(job));
}

}  // namespace corvantis::queue
