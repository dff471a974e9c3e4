/*
 * Defines the topology_device_keys row reader that its header declares.
 */
#include "entities/topology_device_keys.hpp"

CORVANTIS_ENTITY_READER(topology_device_keys)
