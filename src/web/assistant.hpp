// The assistant's REST handlers bound to the process's shared state: each takes only the
// handles it uses (the conversation store and the auth store).
#pragma once

#include "http/router.hpp"
#include "web/app_state.hpp"

namespace corvantis::web {

http::Handler bind_list_conversations(const AppState& state);
http::Handler bind_create_conversation(const AppState& state);
http::Handler bind_update_conversation_settings(const AppState& state);
http::Handler bind_list_messages(const AppState& state);

}  // namespace corvantis::web
