/*
 * Defines the row reader of `role_permissions` that its header declares.
 */
#include "entities/role_permissions.hpp"

CORVANTIS_ENTITY_READER(role_permissions)
