// Row model of the `alerts` table. One row per alert with its operator, repeat and escalation state.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_ALERTS(X) \
  X(id, Uuid) \
  X(device_id, Uuid) \
  X(device_ip, std::string) \
  X(name, std::string) \
  X(row_key, std::optional<std::string>) \
  X(level, std::string) \
  X(message, std::string) \
  X(state, std::string) \
  X(facts, std::optional<json::Value>) \
  X(first_seen, Timestamp) \
  X(last_seen, Timestamp) \
  X(cleared_at, std::optional<Timestamp>) \
  X(closed_by, std::optional<std::string>) \
  X(acknowledged_by, std::optional<std::string>) \
  X(acknowledged_at, std::optional<Timestamp>) \
  X(snoozed_until, std::optional<Timestamp>) \
  X(snoozed_by, std::optional<std::string>) \
  X(auto_clear_reason, std::optional<std::string>) \
  X(flapping, bool) \
  X(suppression_reason, std::optional<std::string>) \
  X(suppressed_by_alert_id, std::optional<Uuid>) \
  X(reopened_from_alert_id, std::optional<Uuid>) \
  X(repeat_count, std::int32_t) \
  X(escalation_level, std::int32_t) \
  X(repeated_at, std::optional<Timestamp>) \
  X(escalation_reason, std::optional<std::string>)
// clang-format on

namespace corvantis::entities::alerts {
// The column list is passed by name, without arguments, so the entity macro can expand it with an
// `X` of its own. Columns that may have no value are `std::optional`, which keeps a missing
// `row_key` distinct from an empty one. A column type with a bare comma, such as a two-argument
// template, would be split by the preprocessor and needs an alias first.
CORVANTIS_ENTITY(alerts, CORVANTIS_ENTITY_COLUMNS_ALERTS, false, id)
CORVANTIS_ENTITY_READER_DECL(alerts)
}  // namespace corvantis::entities::alerts
