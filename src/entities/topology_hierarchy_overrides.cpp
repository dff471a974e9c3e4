/*
 * Defines the topology_hierarchy_overrides row reader that its header declares.
 */
#include "entities/topology_hierarchy_overrides.hpp"

CORVANTIS_ENTITY_READER(topology_hierarchy_overrides)
