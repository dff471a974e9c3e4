// Row model of the `group_alert_rules` table. Rules that let one alert suppress another.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_GROUP_ALERT_RULES(X) \
  X(id, Uuid) \
  X(name, std::string) \
  X(cause_expression, std::string) \
  X(effect_expression, std::string) \
  X(enabled, bool) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::group_alert_rules {
CORVANTIS_ENTITY(group_alert_rules, CORVANTIS_ENTITY_COLUMNS_GROUP_ALERT_RULES, false, id)
CORVANTIS_ENTITY_READER_DECL(group_alert_rules)
}  // namespace corvantis::entities::group_alert_rules
