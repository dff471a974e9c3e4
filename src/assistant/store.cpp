/*
 * Keeps conversations and messages in SQL, converting between table records and the types the
 * endpoints use. Lookups by key and partial updates go through the entity helpers, while ordered
 * lists, the append and the claim use SQL written here. No mutex is held: appends are serialised
 * by a transaction with a lock, and a claim is decided by a single conditional UPDATE. Enums are
 * stored as words, and the same tables serve both directions.
 */
#include "assistant/store.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "core/error.hpp"
#include "core/random_uuid.hpp"
#include "db/kept_time.hpp"
#include "entities/assistant_conversations.hpp"
#include "entities/assistant_messages.hpp"
#include "entities/row_store.hpp"

namespace corvantis::assistant {

namespace conv = entities::assistant_conversations;
namespace msg = entities::assistant_messages;

namespace {

// Both tables are indexed by enum value, so their words must stay in the order the enumerators are
// declared; a mismatch would store one value under another's word.
constexpr auto& kRoleWords = json::Words<MessageRole>::words;
constexpr auto& kStatusWords = json::Words<ToolCallStatus>::words;

// The position found becomes the enum value: "tool" is at index 2 and gives MessageRole::tool. A
// word outside the table gives nullopt, and the caller decides whether that is an error.
template <class E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view word) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

std::string uuid_text(const db::Uuid& id) { return boost::uuids::to_string(id); }

// "col", quoted for the backend.
std::string q(const db::Dialect& d, std::string_view name) { return d.quote(name); }

// Names the entity's columns instead of using *, so other columns of the table do not reach the
// result. No trailing space is added; callers begin their clause with one.
std::string select_from(const db::Dialect& d, std::span<const entities::ColumnInfo> columns, std::string_view table) {
  return "SELECT " + entities::select_list(d, columns) + " FROM " + d.quote(table);
}

Conversation conversation_from(const conv::Record& r) {
  Conversation c;
  c.id = r.id;
  c.owner_user_id = r.owner_user_id;
  c.title = r.title;
  c.created_at = r.created_at;
  c.updated_at = r.updated_at;
  c.auto_approve_writes = r.auto_approve_writes;
  return c;
}

// Takes the record by value so the text and JSON can be moved out instead of copied.
ConversationMessage message_from(msg::Record r) {
  // The role first, then the status: the first unknown word names the failure.
  const auto role = role_from_word(r.role);
  if (!role) throw Error("unknown assistant message role '" + r.role + "'");
  const auto status = status_from_word(r.tool_call_status);
  if (!status) throw Error("unknown assistant tool_call_status '" + r.tool_call_status + "'");
  ConversationMessage m;
  m.id = r.id;
  m.conversation_id = r.conversation_id;
  m.sequence = r.sequence;
  m.role = *role;
  m.content = std::move(r.content);
  m.tool_call = std::move(r.tool_call);
  m.tool_call_status = *status;
  m.tool_result = std::move(r.tool_result);
  m.created_at = r.created_at;
  return m;
}

}  // namespace

std::string_view role_word(MessageRole role) noexcept { return kRoleWords[static_cast<std::size_t>(role)]; }
std::string_view status_word(ToolCallStatus status) noexcept {
  return kStatusWords[static_cast<std::size_t>(status)];
}
std::optional<MessageRole> role_from_word(std::string_view word) noexcept {
  return from_word<MessageRole>(kRoleWords, word);
}
std::optional<ToolCallStatus> status_from_word(std::string_view word) noexcept {
  return from_word<ToolCallStatus>(kStatusWords, word);
}

SqlAssistantStore::SqlAssistantStore(db::Database db, Clock now) : db_(std::move(db)), now_(std::move(now)) {
  // Calling an empty std::function throws, so the default must be in place before the first
  // creation.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

db::awaitable<Conversation> SqlAssistantStore::create_conversation(db::Uuid owner_user_id, std::string title) {
  conv::Record r;
  r.id = random_uuid();
  r.owner_user_id = owner_user_id;
  r.title = std::move(title);
  // Answered as the database keeps it, so the creation answer equals every later read.
  r.created_at = db::kept_time(db_.backend(), now_());
  // Copied, not read from the clock again, so the two times are exactly equal.
  r.updated_at = r.created_at;
  r.auto_approve_writes = false;
  // Taken before the insert, which moves r away.
  Conversation out = conversation_from(r);
  co_await entities::insert(db_, conv::ActiveRecord(std::move(r)));
  co_return out;
}

db::awaitable<std::vector<Conversation>> SqlAssistantStore::list_conversations(db::Uuid owner_user_id) {
  const auto d = db_.dialect();
  // updated_at keeps its creation value, so newest first means last created, and changing a
  // setting does not move a conversation in the list.
  db::Statement st(select_from(d, conv::Entity::kColumns, conv::Entity::kTable) + " WHERE " +
                   q(d, "owner_user_id") + " = ? ORDER BY " + q(d, "updated_at") + " DESC");
  st.bind(owner_user_id);
  auto rows = co_await db_.query(std::move(st));
  std::vector<Conversation> out;
  for (const auto& r : entities::read_rows<conv::Entity>(rows, std::string_view{})) out.push_back(conversation_from(r));
  co_return out;
}

db::awaitable<std::optional<Conversation>> SqlAssistantStore::get_conversation(db::Uuid id) {
  std::vector<db::Value> key;
  key.emplace_back(id);
  auto record = co_await entities::find<conv::Entity>(db_, std::move(key));
  std::optional<Conversation> out;
  if (record) out = conversation_from(*record);
  co_return out;
}

db::awaitable<std::vector<ConversationMessage>> SqlAssistantStore::list_messages(db::Uuid conversation_id) {
  const auto d = db_.dialect();
  db::Statement st(select_from(d, msg::Entity::kColumns, msg::Entity::kTable) + " WHERE " +
                   q(d, "conversation_id") + " = ? ORDER BY " + q(d, "sequence") + " ASC");
  st.bind(conversation_id);
  auto rows = co_await db_.query(std::move(st));
  auto records = entities::read_rows<msg::Entity>(rows, std::string_view{});
  std::vector<ConversationMessage> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(message_from(std::move(r)));
  co_return out;
}

// Runs lock, read, insert and commit in that order on one transaction. Every statement must go
// through tx: one sent through db_ would not belong to the transaction.
db::awaitable<void> SqlAssistantStore::append_message(ConversationMessage message) {
  const auto d = db_.dialect();
  // One transaction per append, the conversation's row locked first (SQLite's write
  // transaction locks the whole database), so the largest sequence read below cannot change
  // before this insert commits: two tabs appending at once get consecutive sequences.
  auto tx = co_await db_.begin();
  // The row lock is held until the transaction ends, so a second append waits here and then reads
  // the sequence the first one committed. The selected id itself is not used.
  if (d.backend() != db::Backend::Sqlite) {
    db::Statement lock("SELECT " + q(d, "id") + " FROM " + q(d, "assistant_conversations") + " WHERE " + q(d, "id") +
                       " = ? FOR UPDATE");
    lock.bind(message.conversation_id);
    co_await tx.query(std::move(lock));
  }
  db::Statement last("SELECT " + q(d, "sequence") + " FROM " + q(d, "assistant_messages") + " WHERE " +
                     q(d, "conversation_id") + " = ? ORDER BY " + q(d, "sequence") + " DESC LIMIT 1");
  last.bind(message.conversation_id);
  auto row = co_await tx.query_optional(std::move(last));
  std::int64_t sequence = 0;
  // With 0, 1 and 2 stored, the read gives 2 and the new message gets 3; without a row the 0
  // stays. Widening comes before the addition: 2147483647 + 1 would overflow 32 bits but is
  // 2147483648 here.
  if (row) sequence = static_cast<std::int64_t>(row->get<std::int32_t>(std::size_t{0})) + 1;

  msg::Record r;
  r.id = message.id;
  r.conversation_id = message.conversation_id;
  r.role = std::string(role_word(message.role));
  r.content = std::move(message.content);
  r.tool_call = std::move(message.tool_call);
  r.tool_call_status = std::string(status_word(message.tool_call_status));
  r.tool_result = std::move(message.tool_result);
  r.created_at = message.created_at;
  msg::ActiveRecord active(std::move(r));
  // Bound as a 64-bit value so the one past the largest 32-bit sequence reaches the database,
  // which refuses it, rather than wrapping around here.
  active.mark(msg::Column::sequence, entities::SlotState::Unset);
  std::vector<entities::detail::WriteColumn> columns;
  // The index is cast to a Column, so the enumerators must follow the order of kColumns. Columns
  // other than sequence take their value from the record built above, and the dereference below
  // relies on that slot being filled.
  for (std::size_t i = 0; i < msg::Entity::kColumns.size(); ++i) {
    const auto c = static_cast<msg::Column>(i);
    if (c == msg::Column::sequence) {
      columns.push_back({msg::Entity::kColumns[i].name, db::Value(sequence)});
      continue;
    }
    auto slot = active.take(c);
    columns.push_back({msg::Entity::kColumns[i].name, std::move(*slot.value)});
  }
  co_await entities::detail::run_insert(tx, entities::detail::key_info<msg::Entity>(), std::move(columns));
  co_await tx.commit();
}

// The earlier status is not looked at, so this replaces any state with any other; claim_pending is
// the guarded step.
db::awaitable<void> SqlAssistantStore::set_tool_outcome(db::Uuid message_id, ToolCallStatus status,
                                                        std::optional<json::Value> result) {
  const auto d = db_.dialect();
  db::Statement find("SELECT " + q(d, "id") + " FROM " + q(d, "assistant_messages") + " WHERE " + q(d, "id") + " = ?");
  find.bind(message_id);
  auto row = co_await db_.query_optional(std::move(find));
  if (!row) throw Error("assistant message " + uuid_text(message_id) + " not found");
  // Only the slots set below are written, with the id choosing the row; content and tool call keep
  // their values.
  msg::ActiveRecord active;
  active.set(&msg::Record::id, message_id);
  active.set(&msg::Record::tool_call_status, std::string(status_word(status)));
  if (result) {
    active.set(&msg::Record::tool_result, std::move(*result));
  } else {
    // Set explicitly, because an unset slot would leave an earlier result in place.
    active.set(&msg::Record::tool_result, std::nullopt);
  }
  co_await entities::update<msg::Entity>(db_, std::move(active));
}

db::awaitable<bool> SqlAssistantStore::claim_pending(db::Uuid message_id) {
  const auto d = db_.dialect();
  db::Statement st("UPDATE " + q(d, "assistant_messages") + " SET " + q(d, "tool_call_status") + " = ? WHERE " +
                   q(d, "id") + " = ? AND " + q(d, "tool_call_status") + " = ?");
  // The binds follow the question marks: new status, id, expected old status.
  st.bind(std::string(status_word(ToolCallStatus::confirmed)));
  st.bind(message_id);
  st.bind(std::string(status_word(ToolCallStatus::pending_confirmation)));
  auto result = co_await db_.execute(std::move(st));
  // The first of two callers changes one row; the second finds the word already "confirmed",
  // matches none and gets false. An unknown id or a message in another state also gives false.
  // Reading the status first and writing afterwards could let both pass.
  co_return result.rows_affected == 1;
}

db::awaitable<void> SqlAssistantStore::set_auto_approve_writes(db::Uuid conversation_id, bool value) {
  std::vector<db::Value> key;
  key.emplace_back(conversation_id);
  auto record = co_await entities::find<conv::Entity>(db_, std::move(key));
  if (!record) throw Error("conversation " + uuid_text(conversation_id) + " not found");
  // A partial record as in set_tool_outcome, so title and times stay as they are.
  conv::ActiveRecord active;
  active.set(&conv::Record::id, conversation_id);
  active.set(&conv::Record::auto_approve_writes, value);
  co_await entities::update<conv::Entity>(db_, std::move(active));
}

}  // namespace corvantis::assistant
