/*
 * Defines the row reader of `settings` that its header declares.
 */
#include "entities/settings.hpp"

CORVANTIS_ENTITY_READER(settings)
