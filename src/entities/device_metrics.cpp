/*
 * Defines the row readers; a NULL polled_at reads as an empty optional.
 */
#include "entities/device_metrics.hpp"

CORVANTIS_ENTITY_READER(device_metrics)
