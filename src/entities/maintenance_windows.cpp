/*
 * Supplies the reader for window rows, whose subnets, profiles and device ids are JSON values.
 */
#include "entities/maintenance_windows.hpp"

CORVANTIS_ENTITY_READER(maintenance_windows)
