// Row model of the `assistant_messages` table. Messages of assistant conversations, tool calls and their outcomes included.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_ASSISTANT_MESSAGES(X) \
  X(id, Uuid) \
  X(conversation_id, Uuid) \
  X(sequence, std::int32_t) \
  X(role, std::string) \
  X(content, std::optional<std::string>) \
  X(tool_call, std::optional<json::Value>) \
  X(tool_call_status, std::string) \
  X(tool_result, std::optional<json::Value>) \
  X(created_at, Timestamp)
// clang-format on

namespace corvantis::entities::assistant_messages {
CORVANTIS_ENTITY(assistant_messages, CORVANTIS_ENTITY_COLUMNS_ASSISTANT_MESSAGES, false, id)
CORVANTIS_ENTITY_READER_DECL(assistant_messages)
}  // namespace corvantis::entities::assistant_messages
