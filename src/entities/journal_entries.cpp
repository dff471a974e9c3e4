/*
 * Supplies the reader for audit rows, in which object and details may be absent.
 */
#include "entities/journal_entries.hpp"

CORVANTIS_ENTITY_READER(journal_entries)
