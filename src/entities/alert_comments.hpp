// Row model of the `alert_comments` table. Comments operators add to alerts.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_ALERT_COMMENTS(X) \
  X(id, Uuid) \
  X(alert_id, Uuid) \
  X(author, std::string) \
  X(created_at, Timestamp) \
  X(text, std::string)
// clang-format on

namespace corvantis::entities::alert_comments {
CORVANTIS_ENTITY(alert_comments, CORVANTIS_ENTITY_COLUMNS_ALERT_COMMENTS, false, id)
CORVANTIS_ENTITY_READER_DECL(alert_comments)
}  // namespace corvantis::entities::alert_comments
