// Row model of the `role_permissions` table. The permission level of a role on one data domain.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_ROLE_PERMISSIONS(X) \
  X(role_id, Uuid) \
  X(domain, std::string) \
  X(level, std::string)
// clang-format on

namespace corvantis::entities::role_permissions {
CORVANTIS_ENTITY(role_permissions, CORVANTIS_ENTITY_COLUMNS_ROLE_PERMISSIONS, false, role_id, domain)
CORVANTIS_ENTITY_READER_DECL(role_permissions)
}  // namespace corvantis::entities::role_permissions
