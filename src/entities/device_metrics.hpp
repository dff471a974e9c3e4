// Row model of the `device_metrics` table. The current value of every metric of every device.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DEVICE_METRICS(X) \
  X(device_id, Uuid) \
  X(name, std::string) \
  X(value, std::optional<json::Value>) \
  X(error, std::optional<std::string>) \
  X(polled_at, std::optional<Timestamp>) \
  X(last_attempt_at, Timestamp)
// clang-format on

namespace corvantis::entities::device_metrics {
CORVANTIS_ENTITY(device_metrics, CORVANTIS_ENTITY_COLUMNS_DEVICE_METRICS, false, device_id, name)
CORVANTIS_ENTITY_READER_DECL(device_metrics)
}  // namespace corvantis::entities::device_metrics
