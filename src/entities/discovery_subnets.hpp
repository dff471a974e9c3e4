// Row model of the `discovery_subnets` table. One row per subnet of a discovery configuration.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DISCOVERY_SUBNETS(X) \
  X(subnet_id, std::int64_t) \
  X(discovery_config_name, std::string) \
  X(ip, std::string) \
  X(mask, std::string) \
  X(port, std::int32_t) \
  X(credentials, std::optional<json::Value>) \
  X(snmp_timeout_ms, std::optional<std::int64_t>) \
  X(snmp_retries, std::optional<std::int32_t>) \
  X(create_dead_devices, bool)
// clang-format on

namespace corvantis::entities::discovery_subnets {
CORVANTIS_ENTITY(discovery_subnets, CORVANTIS_ENTITY_COLUMNS_DISCOVERY_SUBNETS, true, subnet_id)
CORVANTIS_ENTITY_READER_DECL(discovery_subnets)
}  // namespace corvantis::entities::discovery_subnets
