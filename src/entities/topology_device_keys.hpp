// Row model of the `topology_device_keys` table. Each device's own key and rank under a topology rule.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_DEVICE_KEYS(X) \
  X(rule_name, std::string) \
  X(device_id, Uuid) \
  X(my_key, std::string) \
  X(rank, std::optional<double>) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::topology_device_keys {
CORVANTIS_ENTITY(topology_device_keys, CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_DEVICE_KEYS, false, rule_name, device_id)
CORVANTIS_ENTITY_READER_DECL(topology_device_keys)
}  // namespace corvantis::entities::topology_device_keys
