// Row model of the `profile_alerts` table. One row per alert rule of a profile.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_PROFILE_ALERTS(X) \
  X(profile_name, std::string) \
  X(name, std::string) \
  X(level, std::string) \
  X(row_metric, std::optional<std::string>) \
  X(row_key_expression, std::optional<std::string>) \
  X(expression, std::string) \
  X(deactivation_expression, std::optional<std::string>) \
  X(facts_expression, std::optional<std::string>) \
  X(message, std::string) \
  X(clear_after_seconds, std::optional<std::int64_t>) \
  X(activate_after_seconds, std::optional<std::int64_t>) \
  X(flap_window_seconds, std::optional<std::int64_t>) \
  X(flap_threshold, std::optional<std::int64_t>) \
  X(enabled, bool)
// clang-format on

namespace corvantis::entities::profile_alerts {
CORVANTIS_ENTITY(profile_alerts, CORVANTIS_ENTITY_COLUMNS_PROFILE_ALERTS, false, profile_name, name)
CORVANTIS_ENTITY_READER_DECL(profile_alerts)
}  // namespace corvantis::entities::profile_alerts
