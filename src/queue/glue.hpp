// Kept so that existing includes keep working: the job-handler table (queue/handlers.hpp), the
// spread of recurring intervals (queue/schedule.hpp) and the service-check metric name
// (core/metric_keys.hpp). New code includes what it uses directly.
#pragma once

#include "core/metric_keys.hpp"
#include "queue/handlers.hpp"
#include "queue/schedule.hpp"

namespace corvantis::queue {
using corvantis::service_checks_key;
}  // namespace corvantis::queue
