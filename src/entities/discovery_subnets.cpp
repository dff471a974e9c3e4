/*
 * Defines the row readers; port and snmp_retries must fit 32 bits.
 */
#include "entities/discovery_subnets.hpp"

CORVANTIS_ENTITY_READER(discovery_subnets)
