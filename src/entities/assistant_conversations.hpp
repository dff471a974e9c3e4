// Row model of the `assistant_conversations` table. Chat conversations of users with the assistant.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_ASSISTANT_CONVERSATIONS(X) \
  X(id, Uuid) \
  X(owner_user_id, Uuid) \
  X(title, std::string) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp) \
  X(auto_approve_writes, bool)
// clang-format on

namespace corvantis::entities::assistant_conversations {
CORVANTIS_ENTITY(assistant_conversations, CORVANTIS_ENTITY_COLUMNS_ASSISTANT_CONVERSATIONS, false, id)
CORVANTIS_ENTITY_READER_DECL(assistant_conversations)
}  // namespace corvantis::entities::assistant_conversations
