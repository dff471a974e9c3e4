// Row model of the `users` table. Accounts with their password hash and optional role.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_USERS(X) \
  X(id, Uuid) \
  X(username, std::string) \
  X(password_hash, std::string) \
  X(is_admin, bool) \
  X(must_change_password, bool) \
  X(role_id, std::optional<Uuid>) \
  X(created_at, Timestamp)
// clang-format on

namespace corvantis::entities::users {
CORVANTIS_ENTITY(users, CORVANTIS_ENTITY_COLUMNS_USERS, false, id)
CORVANTIS_ENTITY_READER_DECL(users)
}  // namespace corvantis::entities::users
