/*
 * Turns the assistant's request functions into http::Handler values by binding them to handles
 * copied out of AppState. Conversation and message-list calls need just the two stores, while the
 * three turn calls get a TurnEndpoints built afresh for each request. The copies are made at
 * binding time, so AppState must be filled before the bind functions run, and a later change to it
 * is not seen.
 */
#include "web/assistant.hpp"

#include "assistant/conversations.hpp"
#include "assistant/turn_endpoints.hpp"

namespace corvantis::web {

namespace {

template <boost::asio::awaitable<http::Response> (*F)(assistant::AssistantStoreHandle, auth::AuthStoreHandle,
                                                      http::Request)>
http::Handler with_assistant(const AppState& s) {
  // Captures copies and not `s`, so the handler may outlive the AppState reference.
  return [store = s.assistant, auth = s.auth](http::Request r) { return F(store, auth, std::move(r)); };
}

// The turn handlers are part of the router they call; they hold the in-process application
// weakly so that router and handle do not keep each other alive.
template <boost::asio::awaitable<http::Response> (*F)(assistant::TurnEndpoints, http::Request)>
http::Handler with_turn(const AppState& s) {
  return [store = s.assistant, auth = s.auth, settings = s.settings, discovery = s.discovery_configs,
          app = std::weak_ptr<http::InProcessApp>(s.in_process)](http::Request r) {
    // The lock lasts as long as `deps`, which moves into the turn coroutine, so a running turn
    // keeps the application alive. Once the application is gone, lock() yields null.
    assistant::TurnEndpoints deps{store, auth, settings, assistant::ToolEnvironment{app.lock(), discovery}, {}};
    return F(std::move(deps), std::move(r));
  };
}

}  // namespace

http::Handler bind_list_conversations(const AppState& s) { return with_assistant<assistant::list_conversations>(s); }
http::Handler bind_create_conversation(const AppState& s) { return with_assistant<assistant::create_conversation>(s); }
http::Handler bind_update_conversation_settings(const AppState& s) {
  return with_assistant<assistant::update_conversation_settings>(s);
}
http::Handler bind_list_messages(const AppState& s) { return with_assistant<assistant::list_messages>(s); }
http::Handler bind_send_message(const AppState& s) { return with_turn<assistant::send_message>(s); }
http::Handler bind_confirm_pending_action(const AppState& s) { return with_turn<assistant::confirm_pending_action>(s); }
http::Handler bind_reject_pending_action(const AppState& s) { return with_turn<assistant::reject_pending_action>(s); }

}  // namespace corvantis::web
