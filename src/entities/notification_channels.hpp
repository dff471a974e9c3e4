// Row model of the `notification_channels` table. Delivery channels of the users.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_NOTIFICATION_CHANNELS(X) \
  X(id, Uuid) \
  X(user_id, Uuid) \
  X(kind, std::string) \
  X(target, std::string) \
  X(secret, std::optional<std::string>) \
  X(enabled, bool) \
  X(created_at, Timestamp) \
  X(updated_at, Timestamp)
// clang-format on

namespace corvantis::entities::notification_channels {
CORVANTIS_ENTITY(notification_channels, CORVANTIS_ENTITY_COLUMNS_NOTIFICATION_CHANNELS, false, id)
CORVANTIS_ENTITY_READER_DECL(notification_channels)
inline void primary_key_name(std::string& out) { key_column_name(0, out); }
}  // namespace corvantis::entities::notification_channels
