// The conversation endpoints: a signed-in user lists, creates and configures their own assistant
// conversations and reads a conversation's messages. Each user sees only their own
// conversations; another user's answers exactly like one that does not exist. The handlers hold
// no lock and may run concurrently; they take the shared store handles by value.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "assistant/store.hpp"
#include "auth/store.hpp"
#include "http/message.hpp"
#include "json/typed.hpp"

namespace corvantis::assistant {

// The request bodies of the conversation and turn endpoints.
struct CreateConversationBody {
  std::optional<std::string> title;
};
struct UpdateConversationSettingsBody {
  bool auto_approve_writes = false;
};
struct SendMessageBody {
  std::string content;
};

// The title a new conversation gets: the text exactly as sent when something is left of it
// after Unicode white space is removed from both ends, else "Новый чат".
std::string conversation_title(const std::optional<std::string>& requested);

// GET /api/assistant/conversations: 200 with the caller's conversations, newest first.
boost::asio::awaitable<http::Response> list_conversations(AssistantStoreHandle store, auth::AuthStoreHandle auth,
                                                          http::Request request);
// POST /api/assistant/conversations: 200 with the new conversation. The body is read before the
// caller is resolved.
boost::asio::awaitable<http::Response> create_conversation(AssistantStoreHandle store, auth::AuthStoreHandle auth,
                                                           http::Request request);
// PUT /api/assistant/conversations/:id: 200 with the conversation as stored after the change.
boost::asio::awaitable<http::Response> update_conversation_settings(AssistantStoreHandle store,
                                                                    auth::AuthStoreHandle auth, http::Request request);
// GET /api/assistant/conversations/:id/messages: 200 with every message, sequence ascending.
boost::asio::awaitable<http::Response> list_messages(AssistantStoreHandle store, auth::AuthStoreHandle auth,
                                                     http::Request request);

}  // namespace corvantis::assistant

namespace corvantis::json {
template <>
struct Binding<assistant::CreateConversationBody> {
  using T = assistant::CreateConversationBody;
  static constexpr std::string_view name = "CreateConversationBody";
  // Defaulted, so the array form [] is a body without a title.
  static constexpr auto fields = std::tuple{defaulted("title", &T::title)};
};
template <>
struct Binding<assistant::UpdateConversationSettingsBody> {
  using T = assistant::UpdateConversationSettingsBody;
  static constexpr std::string_view name = "UpdateConversationSettingsBody";
  static constexpr auto fields = std::tuple{required("auto_approve_writes", &T::auto_approve_writes)};
};
template <>
struct Binding<assistant::SendMessageBody> {
  using T = assistant::SendMessageBody;
  static constexpr std::string_view name = "SendMessageBody";
  static constexpr auto fields = std::tuple{required("content", &T::content)};
};
}  // namespace corvantis::json
