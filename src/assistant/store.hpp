// The assistant's conversations and their messages: one conversation per chat of one user, and
// every turn of it (the user's texts, the model's answers, its tool calls and their results) as
// an ordered list of messages, kept in `assistant_conversations` and `assistant_messages` of the
// database that serves the settings domain.
//
// `AssistantStore` is shared by every request task through its handle and may be used from any
// number of coroutines at once. The store keeps no cache: every read sees the last committed
// write. It checks no ownership; that is the endpoints' business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql.hpp"
#include "json/typed.hpp"
#include "json/value.hpp"

namespace corvantis::assistant {

// Who speaks, stored and written as "user", "assistant", "tool".
enum class MessageRole : std::uint8_t { user, assistant, tool };
// Where a message's tool call stands, stored and written as its word.
enum class ToolCallStatus : std::uint8_t { none, pending_confirmation, confirmed, rejected, executed, failed };

std::string_view role_word(MessageRole role) noexcept;
std::string_view status_word(ToolCallStatus status) noexcept;
// The value whose word equals `word` byte for byte.
std::optional<MessageRole> role_from_word(std::string_view word) noexcept;
std::optional<ToolCallStatus> status_from_word(std::string_view word) noexcept;

struct Conversation {
  db::Uuid id{};
  db::Uuid owner_user_id{};
  std::string title;
  db::Timestamp created_at{};
  // Equal to created_at at creation; nothing changes it afterwards.
  db::Timestamp updated_at{};
  bool auto_approve_writes = false;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

struct ConversationMessage {
  db::Uuid id{};
  db::Uuid conversation_id{};
  // Assigned by append_message; the value a caller puts here is not stored.
  std::int32_t sequence = 0;
  MessageRole role = MessageRole::user;
  std::optional<std::string> content;
  std::optional<json::Value> tool_call;
  ToolCallStatus tool_call_status = ToolCallStatus::none;
  std::optional<json::Value> tool_result;
  db::Timestamp created_at{};
  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

// Every operation's database failure is thrown as the access layer raised it, without context.
class AssistantStore {
 public:
  virtual ~AssistantStore() = default;

  // A new conversation (random id, one clock reading for both times, no auto-approval); the
  // record is answered as built, not read back, so its times may be finer than the stored ones.
  virtual db::awaitable<Conversation> create_conversation(db::Uuid owner_user_id, std::string title) = 0;
  // The owner's conversations, updated_at newest first.
  virtual db::awaitable<std::vector<Conversation>> list_conversations(db::Uuid owner_user_id) = 0;
  virtual db::awaitable<std::optional<Conversation>> get_conversation(db::Uuid id) = 0;
  // The conversation's messages, sequence ascending; empty for an unknown conversation. A stored
  // role or status word that is not one of ours fails the whole list with
  // "unknown assistant message role '{}'" / "unknown assistant tool_call_status '{}'".
  virtual db::awaitable<std::vector<ConversationMessage>> list_messages(db::Uuid conversation_id) = 0;
  // Stores the message with the next sequence of its conversation (0 for the first). Appends to
  // one conversation take turns, so two at the same moment never share a sequence.
  virtual db::awaitable<void> append_message(ConversationMessage message) = 0;
  // Sets the status and the result (none stores NULL) of a message; throws
  // "assistant message {} not found" for an unknown id.
  virtual db::awaitable<void> set_tool_outcome(db::Uuid message_id, ToolCallStatus status,
                                               std::optional<json::Value> result) = 0;
  // Moves a message from "pending_confirmation" to "confirmed" in one conditional update; true
  // only for the one call that did, so of two racing decisions exactly one goes on.
  virtual db::awaitable<bool> claim_pending(db::Uuid message_id) = 0;
  // Throws "conversation {} not found" for an unknown id.
  virtual db::awaitable<void> set_auto_approve_writes(db::Uuid conversation_id, bool value) = 0;
};

using AssistantStoreHandle = std::shared_ptr<AssistantStore>;

class SqlAssistantStore final : public AssistantStore {
 public:
  using Clock = std::function<db::Timestamp()>;

  // Built over the database of the settings domain. `now` reads the clock at creation (tests
  // give their own).
  explicit SqlAssistantStore(db::Database db, Clock now = {});
  static std::shared_ptr<SqlAssistantStore> create(db::Database db) {
    return std::make_shared<SqlAssistantStore>(std::move(db));
  }

  db::awaitable<Conversation> create_conversation(db::Uuid owner_user_id, std::string title) override;
  db::awaitable<std::vector<Conversation>> list_conversations(db::Uuid owner_user_id) override;
  db::awaitable<std::optional<Conversation>> get_conversation(db::Uuid id) override;
  db::awaitable<std::vector<ConversationMessage>> list_messages(db::Uuid conversation_id) override;
  db::awaitable<void> append_message(ConversationMessage message) override;
  db::awaitable<void> set_tool_outcome(db::Uuid message_id, ToolCallStatus status,
                                       std::optional<json::Value> result) override;
  db::awaitable<bool> claim_pending(db::Uuid message_id) override;
  db::awaitable<void> set_auto_approve_writes(db::Uuid conversation_id, bool value) override;

 private:
  db::Database db_;
  Clock now_;
};

}  // namespace corvantis::assistant

// The answers' JSON forms: every key always written, absent values as null, times in UTC with
// 0, 3, 6 or 9 fraction digits, tool calls and results as the stored values with their keys in
// byte order at every depth.
namespace corvantis::json {
template <>
struct Words<assistant::MessageRole> {
  static constexpr std::array<std::string_view, 3> words{"user", "assistant", "tool"};
};
template <>
struct Words<assistant::ToolCallStatus> {
  static constexpr std::array<std::string_view, 6> words{"none",     "pending_confirmation", "confirmed",
                                                         "rejected", "executed",             "failed"};
};
template <>
struct Binding<assistant::Conversation> {
  using T = assistant::Conversation;
  static constexpr std::string_view name = "Conversation";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("owner_user_id", &T::owner_user_id),
      required("title", &T::title),
      required("created_at", &T::created_at),
      required("updated_at", &T::updated_at),
      required("auto_approve_writes", &T::auto_approve_writes),
  };
};
template <>
struct Binding<assistant::ConversationMessage> {
  using T = assistant::ConversationMessage;
  static constexpr std::string_view name = "ConversationMessage";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("conversation_id", &T::conversation_id),
      required("sequence", &T::sequence),
      required("role", &T::role),
      optional("content", &T::content),
      optional("tool_call", &T::tool_call),
      required("tool_call_status", &T::tool_call_status),
      optional("tool_result", &T::tool_result),
      required("created_at", &T::created_at),
  };
};
}  // namespace corvantis::json
