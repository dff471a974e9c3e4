// An index over a conversation's messages in their order. Every history read and every append
// of the assistant looks a conversation's messages up by (conversation_id, sequence); without
// it each of them scans the whole table. Nothing stored changes.
#include "migration/migrator.hpp"

namespace corvantis::migration {

namespace {
constexpr std::string_view kTable = "assistant_messages";
constexpr std::string_view kIndex = "idx_assistant_messages_conversation_sequence";
}  // namespace

db::awaitable<void> assistant_message_order_up(SchemaManager& m) {
  // Guarded: on MySQL and SQLite a failed run leaves what it did, and is run again.
  const bool present = co_await m.has_index(kTable, kIndex);
  if (present) co_return;
  std::vector<std::string_view> columns{"conversation_id", "sequence"};
  co_await m.create_index(kIndex, kTable, std::move(columns), false);
}

db::awaitable<void> assistant_message_order_down(SchemaManager& m) { co_await m.drop_index(kIndex, kTable); }

}  // namespace corvantis::migration
