/*
 * Defines the users row reader that its header declares.
 */
#include "entities/users.hpp"

CORVANTIS_ENTITY_READER(users)
