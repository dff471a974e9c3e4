// The three endpoints that advance a conversation: the user sends a message, or confirms or
// rejects the tool call at which the last turn stopped. Each checks the caller and the
// conversation, builds the chat client from the provider settings, stores what the user did,
// runs a turn and answers {"status", "message"} with the turn's outcome.
//
// The handlers lock nothing: of two decisions on one pending call the store's claim lets
// exactly one through. A turn runs inside its request for as long as it takes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "assistant/turn.hpp"
#include "auth/store.hpp"
#include "config_store/settings_store.hpp"
#include "http/message.hpp"
#include "llm/selection.hpp"

namespace corvantis::assistant {

struct TurnEndpoints {
  AssistantStoreHandle store;
  auth::AuthStoreHandle auth;
  config_store::SettingsStoreHandle settings;
  ToolEnvironment tools;
  llm::ProviderEndpoints providers;
};

inline constexpr std::string_view kDeclinedMessage =
    "Пользователь отклонил выполнение этого действия. Изменение НЕ было применено — сообщи пользователю, что "
    "действие отменено, а не выполнено.";

// {"status":"final"|"awaiting_confirmation","message":{...}}
std::string turn_reply_text(const TurnOutcome& outcome);

// POST /api/assistant/conversations/:id/messages
boost::asio::awaitable<http::Response> send_message(TurnEndpoints deps, http::Request request);
// POST /api/assistant/conversations/:id/messages/:message_id/confirm
boost::asio::awaitable<http::Response> confirm_pending_action(TurnEndpoints deps, http::Request request);
// POST /api/assistant/conversations/:id/messages/:message_id/reject
boost::asio::awaitable<http::Response> reject_pending_action(TurnEndpoints deps, http::Request request);

}  // namespace corvantis::assistant
