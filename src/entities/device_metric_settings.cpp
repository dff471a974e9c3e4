/*
 * Defines the row readers; a missing or NULL column throws RowError.
 */
#include "entities/device_metric_settings.hpp"

CORVANTIS_ENTITY_READER(device_metric_settings)
