// Row model of the `maintenance_windows` table. Time windows during which alert evaluation skips the devices they cover.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_MAINTENANCE_WINDOWS(X) \
  X(id, Uuid) \
  X(name, std::string) \
  X(enabled, bool) \
  X(starts_at, Timestamp) \
  X(ends_at, Timestamp) \
  X(subnets, json::Value) \
  X(profiles, json::Value) \
  X(device_ids, json::Value) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::maintenance_windows {
CORVANTIS_ENTITY(maintenance_windows, CORVANTIS_ENTITY_COLUMNS_MAINTENANCE_WINDOWS, false, id)
CORVANTIS_ENTITY_READER_DECL(maintenance_windows)
}  // namespace corvantis::entities::maintenance_windows
