// Row model of the `notification_rules` table. Notification rules: scope, time window, triggers, recipients, repeats and escalation.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_NOTIFICATION_RULES(X) \
  X(id, Uuid) \
  X(name, std::string) \
  X(enabled, bool) \
  X(min_level, std::string) \
  X(subnets, json::Value) \
  X(profiles, json::Value) \
  X(device_ids, json::Value) \
  X(active_from, std::optional<std::string>) \
  X(active_to, std::optional<std::string>) \
  X(days_of_week, json::Value) \
  X(notify_on_activate, bool) \
  X(notify_on_clear, bool) \
  X(recipients, json::Value) \
  X(repeat_after_seconds, std::int64_t) \
  X(repeat_interval_seconds, std::int64_t) \
  X(max_repeats, std::int32_t) \
  X(escalation_levels, std::optional<json::Value>) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::notification_rules {
CORVANTIS_ENTITY(notification_rules, CORVANTIS_ENTITY_COLUMNS_NOTIFICATION_RULES, false, id)
CORVANTIS_ENTITY_READER_DECL(notification_rules)
inline void primary_key_name(std::string& out) { key_column_name(0, out); }
}  // namespace corvantis::entities::notification_rules
