// Row model of the `logs` table. Stored log events; rows are only appended and expired, never read back.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_LOGS(X) \
  X(id, std::int64_t) \
  X(ts, Timestamp) \
  X(level, std::string) \
  X(target, std::string) \
  X(message, std::string) \
  X(fields, json::Value)
// clang-format on

namespace corvantis::entities::logs {
CORVANTIS_ENTITY(logs, CORVANTIS_ENTITY_COLUMNS_LOGS, true, id)
}  // namespace corvantis::entities::logs
