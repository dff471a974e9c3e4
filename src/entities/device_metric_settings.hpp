// Row model of the `device_metric_settings` table. Per-device overrides that switch single metrics of the profile on or off.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DEVICE_METRIC_SETTINGS(X) \
  X(device_id, Uuid) \
  X(name, std::string) \
  X(enabled, bool)
// clang-format on

namespace corvantis::entities::device_metric_settings {
CORVANTIS_ENTITY(device_metric_settings, CORVANTIS_ENTITY_COLUMNS_DEVICE_METRIC_SETTINGS, false, device_id, name)
CORVANTIS_ENTITY_READER_DECL(device_metric_settings)
}  // namespace corvantis::entities::device_metric_settings
