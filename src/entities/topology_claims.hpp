// Row model of the `topology_claims` table. The neighbour keys a device claims under a topology rule.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_CLAIMS(X) \
  X(rule_name, std::string) \
  X(claimer_device_id, Uuid) \
  X(claimed_key, std::string) \
  X(observed_at, Timestamp)
// clang-format on

namespace corvantis::entities::topology_claims {
CORVANTIS_ENTITY(topology_claims, CORVANTIS_ENTITY_COLUMNS_TOPOLOGY_CLAIMS, false, rule_name, claimer_device_id, claimed_key)
CORVANTIS_ENTITY_READER_DECL(topology_claims)
}  // namespace corvantis::entities::topology_claims
