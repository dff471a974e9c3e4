// Row model of the `queue_control` table. Whether the whole queue of one job kind is paused.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_QUEUE_CONTROL(X) \
  X(queue_type, std::string) \
  X(paused, bool)
// clang-format on

namespace corvantis::entities::queue_control {
CORVANTIS_ENTITY(queue_control, CORVANTIS_ENTITY_COLUMNS_QUEUE_CONTROL, false, queue_type)
CORVANTIS_ENTITY_READER_DECL(queue_control)
}  // namespace corvantis::entities::queue_control
