// Row model of the `profiles` table. One row per device profile.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_PROFILES(X) \
  X(name, std::string) \
  X(priority, std::int32_t) \
  X(match_expression, std::string) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::profiles {
CORVANTIS_ENTITY(profiles, CORVANTIS_ENTITY_COLUMNS_PROFILES, false, name)
CORVANTIS_ENTITY_READER_DECL(profiles)
}  // namespace corvantis::entities::profiles
