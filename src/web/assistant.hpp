// The assistant's REST handlers bound to the process's shared state: each takes only the
// handles it uses (the conversation store and the auth store; the turn handlers also the
// settings, the discovery configurations and the in-process application).
#pragma once

#include "http/router.hpp"
#include "web/app_state.hpp"

namespace corvantis::web {

http::Handler bind_list_conversations(const AppState& state);
http::Handler bind_create_conversation(const AppState& state);
http::Handler bind_update_conversation_settings(const AppState& state);
http::Handler bind_list_messages(const AppState& state);
http::Handler bind_send_message(const AppState& state);
http::Handler bind_confirm_pending_action(const AppState& state);
http::Handler bind_reject_pending_action(const AppState& state);

}  // namespace corvantis::web
