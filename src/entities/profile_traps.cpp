/*
 * Supplies the reader for trap rows; profile_syslog re-exports read_row and read_rows, so changes
 * affect both tables.
 */
#include "entities/profile_traps.hpp"

CORVANTIS_ENTITY_READER(profile_traps)
