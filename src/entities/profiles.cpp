/*
 * Defines the row reader of `profiles` that its header declares.
 */
#include "entities/profiles.hpp"

CORVANTIS_ENTITY_READER(profiles)
