/*
 * Defines the row reader of `queue_control` that its header declares.
 */
#include "entities/queue_control.hpp"

CORVANTIS_ENTITY_READER(queue_control)
