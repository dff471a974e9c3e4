/*
 * Defines the row readers; read_rows resolves column positions from the first row.
 */
#include "entities/discovery_subnet_labels.hpp"

CORVANTIS_ENTITY_READER(discovery_subnet_labels)
