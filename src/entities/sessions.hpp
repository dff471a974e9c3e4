// Row model of the `sessions` table. Login sessions, keyed by the hash of the session token.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_SESSIONS(X) \
  X(token_hash, std::string) \
  X(user_id, Uuid) \
  X(created_at, Timestamp) \
  X(expires_at, Timestamp)
// clang-format on

namespace corvantis::entities::sessions {
CORVANTIS_ENTITY(sessions, CORVANTIS_ENTITY_COLUMNS_SESSIONS, false, token_hash)
CORVANTIS_ENTITY_READER_DECL(sessions)
}  // namespace corvantis::entities::sessions
