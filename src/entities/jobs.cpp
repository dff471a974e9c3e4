/*
 * Supplies the reader for queue rows, whose lock, error and result columns may be absent.
 */
#include "entities/jobs.hpp"

CORVANTIS_ENTITY_READER(jobs)
