/*
 * Supplies the reader for metric rows, in which command may be absent but oid may not.
 */
#include "entities/profile_metrics.hpp"

CORVANTIS_ENTITY_READER(profile_metrics)
