// Row model of the `discovery_subnet_oids` table. One row per enrichment OID of a discovery subnet.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DISCOVERY_SUBNET_OIDS(X) \
  X(subnet_id, std::int64_t) \
  X(name, std::string) \
  X(oid, std::string) \
  X(columns, std::optional<json::Value>)
// clang-format on

namespace corvantis::entities::discovery_subnet_oids {
CORVANTIS_ENTITY(discovery_subnet_oids, CORVANTIS_ENTITY_COLUMNS_DISCOVERY_SUBNET_OIDS, false, subnet_id, name)
CORVANTIS_ENTITY_READER_DECL(discovery_subnet_oids)
}  // namespace corvantis::entities::discovery_subnet_oids
