// Row model of the `profile_metrics` table. One row per polled metric of a profile.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_PROFILE_METRICS(X) \
  X(profile_name, std::string) \
  X(name, std::string) \
  X(oid, std::string) \
  X(columns, std::optional<json::Value>) \
  X(command, std::optional<std::string>) \
  X(history_retention_secs, std::optional<std::int64_t>) \
  X(schedule, std::optional<json::Value>) \
  X(enabled, bool) \
  X(history_keep_last_success, bool) \
  X(history_keep_last_attempt, bool) \
  X(derive, std::optional<json::Value>)
// clang-format on

namespace corvantis::entities::profile_metrics {
CORVANTIS_ENTITY(profile_metrics, CORVANTIS_ENTITY_COLUMNS_PROFILE_METRICS, false, profile_name, name)
CORVANTIS_ENTITY_READER_DECL(profile_metrics)
}  // namespace corvantis::entities::profile_metrics
