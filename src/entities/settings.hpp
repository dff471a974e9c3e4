// Row model of the `settings` table. Settings documents edited at run time, one row per document.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_SETTINGS(X) \
  X(key, std::string) \
  X(value, json::Value) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::settings {
CORVANTIS_ENTITY(settings, CORVANTIS_ENTITY_COLUMNS_SETTINGS, false, key)
CORVANTIS_ENTITY_READER_DECL(settings)
}  // namespace corvantis::entities::settings
