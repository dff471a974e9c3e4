#include "web/assistant.hpp"

#include "assistant/conversations.hpp"

namespace corvantis::web {

namespace {

template <boost::asio::awaitable<http::Response> (*F)(assistant::AssistantStoreHandle, auth::AuthStoreHandle,
                                                      http::Request)>
http::Handler with_assistant(const AppState& s) {
  return [store = s.assistant, auth = s.auth](http::Request r) { return F(store, auth, std::move(r)); };
}

}  // namespace

http::Handler bind_list_conversations(const AppState& s) { return with_assistant<assistant::list_conversations>(s); }
http::Handler bind_create_conversation(const AppState& s) { return with_assistant<assistant::create_conversation>(s); }
http::Handler bind_update_conversation_settings(const AppState& s) {
  return with_assistant<assistant::update_conversation_settings>(s);
}
http::Handler bind_list_messages(const AppState& s) { return with_assistant<assistant::list_messages>(s); }

}  // namespace corvantis::web
