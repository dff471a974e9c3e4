// Row model of the `profile_syslog` table. One row per syslog binding of a profile; the same shape as profile_traps.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_PROFILE_SYSLOG(X) \
  X(profile_name, std::string) \
  X(name, std::string) \
  X(variants, json::Value) \
  X(ttl_secs, std::optional<std::int64_t>) \
  X(history_retention_secs, std::optional<std::int64_t>)
// clang-format on

namespace corvantis::entities::profile_syslog {
CORVANTIS_ENTITY(profile_syslog, CORVANTIS_ENTITY_COLUMNS_PROFILE_SYSLOG, false, profile_name, name)
CORVANTIS_ENTITY_READER_DECL(profile_syslog)
}  // namespace corvantis::entities::profile_syslog
