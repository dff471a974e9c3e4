/*
 * Defines the topology_claims row reader that its header declares.
 */
#include "entities/topology_claims.hpp"

CORVANTIS_ENTITY_READER(topology_claims)
