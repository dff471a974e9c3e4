// Row model of the `profile_service_checks` table. The service-check section of a profile, at most one row per profile.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_PROFILE_SERVICE_CHECKS(X) \
  X(profile_name, std::string) \
  X(checks, json::Value) \
  X(schedule, std::optional<json::Value>) \
  X(history_retention_secs, std::optional<std::int64_t>)
// clang-format on

namespace corvantis::entities::profile_service_checks {
CORVANTIS_ENTITY(profile_service_checks, CORVANTIS_ENTITY_COLUMNS_PROFILE_SERVICE_CHECKS, false, profile_name)
CORVANTIS_ENTITY_READER_DECL(profile_service_checks)
}  // namespace corvantis::entities::profile_service_checks
