/*
 * Expands the reader macro for a table whose Record is an alias of the profile_traps one.
 */
#include "entities/profile_syslog.hpp"

CORVANTIS_ENTITY_READER(profile_syslog)
