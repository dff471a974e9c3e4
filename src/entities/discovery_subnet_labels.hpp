// Row model of the `discovery_subnet_labels` table. One row per label of a discovery subnet.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DISCOVERY_SUBNET_LABELS(X) \
  X(subnet_id, std::int64_t) \
  X(name, std::string) \
  X(value, std::string)
// clang-format on

namespace corvantis::entities::discovery_subnet_labels {
CORVANTIS_ENTITY(discovery_subnet_labels, CORVANTIS_ENTITY_COLUMNS_DISCOVERY_SUBNET_LABELS, false, subnet_id, name)
CORVANTIS_ENTITY_READER_DECL(discovery_subnet_labels)
}  // namespace corvantis::entities::discovery_subnet_labels
