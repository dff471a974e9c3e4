/*
 * Defines the row readers; schedule must hold text that parses as JSON.
 */
#include "entities/discovery_configs.hpp"

CORVANTIS_ENTITY_READER(discovery_configs)
