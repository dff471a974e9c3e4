// Row model of the `topology_hierarchy_overrides` table. The upstream device an operator chose for a pair of devices under a rule.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_HIERARCHY_OVERRIDES(X) \
  X(rule_name, std::string) \
  X(device_a, Uuid) \
  X(device_b, Uuid) \
  X(upstream_device_id, Uuid) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::topology_hierarchy_overrides {
CORVANTIS_ENTITY(topology_hierarchy_overrides, CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_HIERARCHY_OVERRIDES, false, rule_name, device_a, device_b)
CORVANTIS_ENTITY_READER_DECL(topology_hierarchy_overrides)
}  // namespace corvantis::entities::topology_hierarchy_overrides
