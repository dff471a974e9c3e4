/*
 * Defines the row reader of `roles` that its header declares.
 */
#include "entities/roles.hpp"

CORVANTIS_ENTITY_READER(roles)
