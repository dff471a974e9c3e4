// Row model of the `roles` table. Named roles.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_ROLES(X) \
  X(id, Uuid) \
  X(name, std::string)
// clang-format on

namespace corvantis::entities::roles {
CORVANTIS_ENTITY(roles, CORVANTIS_ENTITY_COLUMNS_ROLES, false, id)
CORVANTIS_ENTITY_READER_DECL(roles)
}  // namespace corvantis::entities::roles
