/*
 * Expands the shared reader macro for the `alerts` row model.
 */
#include "entities/alerts.hpp"

CORVANTIS_ENTITY_READER(alerts)
