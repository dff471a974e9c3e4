// Row model of the `jobs` table. Rows of the persistent job queue.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_JOBS(X) \
  X(id, std::int64_t) \
  X(queue_type, std::string) \
  X(payload, json::Value) \
  X(dedupe_key, std::optional<std::string>) \
  X(state, std::string) \
  X(attempts, std::int32_t) \
  X(max_attempts, std::int32_t) \
  X(locked_by, std::optional<std::string>) \
  X(locked_at, std::optional<Timestamp>) \
  X(last_error, std::optional<std::string>) \
  X(result, std::optional<json::Value>) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp) \
  X(paused, bool)
// clang-format on

namespace corvantis::entities::jobs {
CORVANTIS_ENTITY(jobs, CORVANTIS_ENTITY_COLUMNS_JOBS, true, id)
CORVANTIS_ENTITY_READER_DECL(jobs)
}  // namespace corvantis::entities::jobs
