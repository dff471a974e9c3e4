/*
 * Supplies the reader for alert rows, which profile_name and name identify together, not name
 * alone.
 */
#include "entities/profile_alerts.hpp"

CORVANTIS_ENTITY_READER(profile_alerts)
