// Row model of the `discovery_configs` table. Named discovery configurations with their schedule.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DISCOVERY_CONFIGS(X) \
  X(name, std::string) \
  X(enabled, bool) \
  X(schedule, json::Value) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::discovery_configs {
CORVANTIS_ENTITY(discovery_configs, CORVANTIS_ENTITY_COLUMNS_DISCOVERY_CONFIGS, false, name)
CORVANTIS_ENTITY_READER_DECL(discovery_configs)
}  // namespace corvantis::entities::discovery_configs
