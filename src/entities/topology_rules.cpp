/*
 * Defines the topology_rules row reader that its header declares.
 */
#include "entities/topology_rules.hpp"

CORVANTIS_ENTITY_READER(topology_rules)
