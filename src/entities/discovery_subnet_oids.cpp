/*
 * Defines the row readers; of the four fields only columns accepts NULL.
 */
#include "entities/discovery_subnet_oids.hpp"

CORVANTIS_ENTITY_READER(discovery_subnet_oids)
