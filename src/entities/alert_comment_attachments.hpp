// Row model of the `alert_comment_attachments` table. Files attached to alert comments, each kept whole in its row.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_ALERT_COMMENT_ATTACHMENTS(X) \
  X(id, Uuid) \
  X(comment_id, Uuid) \
  X(filename, std::string) \
  X(content_type, std::string) \
  X(size, std::int64_t) \
  X(data, Bytes)
// clang-format on

namespace corvantis::entities::alert_comment_attachments {
CORVANTIS_ENTITY(alert_comment_attachments, CORVANTIS_ENTITY_COLUMNS_ALERT_COMMENT_ATTACHMENTS, false, id)
CORVANTIS_ENTITY_READER_DECL(alert_comment_attachments)
}  // namespace corvantis::entities::alert_comment_attachments
