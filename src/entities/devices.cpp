/*
 * Defines the row readers, which find columns by name, not position.
 */
#include "entities/devices.hpp"

CORVANTIS_ENTITY_READER(devices)
