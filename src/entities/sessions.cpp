/*
 * Defines the row reader of `sessions` that its header declares.
 */
#include "entities/sessions.hpp"

CORVANTIS_ENTITY_READER(sessions)
