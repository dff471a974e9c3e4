/*
 * Supplies the reader for service-check rows, whose schedule and retention may be absent, unlike
 * checks.
 */
#include "entities/profile_service_checks.hpp"

CORVANTIS_ENTITY_READER(profile_service_checks)
