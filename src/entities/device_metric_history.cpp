/*
 * Defines the row readers; value and error may be NULL or absent.
 */
#include "entities/device_metric_history.hpp"

CORVANTIS_ENTITY_READER(device_metric_history)
