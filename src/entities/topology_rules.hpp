// Row model of the `topology_rules` table. Operator-defined topology rules.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_RULES(X) \
  X(id, Uuid) \
  X(name, std::string) \
  X(my_key_expression, std::string) \
  X(claimed_neighbors_expression, std::optional<std::string>) \
  X(rank_expression, std::optional<std::string>) \
  X(watched_metrics, std::optional<json::Value>) \
  X(enabled, bool) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::topology_rules {
CORVANTIS_ENTITY(topology_rules, CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_RULES, false, id)
CORVANTIS_ENTITY_READER_DECL(topology_rules)
}  // namespace corvantis::entities::topology_rules
