// Row model of the `profile_traps` table. One row per trap binding of a profile.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_PROFILE_TRAPS(X) \
  X(profile_name, std::string) \
  X(name, std::string) \
  X(variants, json::Value) \
  X(ttl_secs, std::optional<std::int64_t>) \
  X(history_retention_secs, std::optional<std::int64_t>)
// clang-format on

namespace corvantis::entities::profile_traps {
CORVANTIS_ENTITY(profile_traps, CORVANTIS_ENTITY_COLUMNS_PROFILE_TRAPS, false, profile_name, name)
CORVANTIS_ENTITY_READER_DECL(profile_traps)
}  // namespace corvantis::entities::profile_traps
