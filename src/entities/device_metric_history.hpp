// Row model of the `device_metric_history` table. Run-length history of polled metric values.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DEVICE_METRIC_HISTORY(X) \
  X(id, std::int64_t) \
  X(device_id, Uuid) \
  X(name, std::string) \
  X(value, std::optional<json::Value>) \
  X(error, std::optional<std::string>) \
  X(first_observed_at, Timestamp) \
  X(last_observed_at, Timestamp)
// clang-format on

namespace corvantis::entities::device_metric_history {
CORVANTIS_ENTITY(device_metric_history, CORVANTIS_ENTITY_COLUMNS_DEVICE_METRIC_HISTORY, true, id)
CORVANTIS_ENTITY_READER_DECL(device_metric_history)
inline void primary_key_name(std::string& out) { key_column_name(0, out); }
}  // namespace corvantis::entities::device_metric_history
