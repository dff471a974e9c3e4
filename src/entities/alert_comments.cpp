/*
 * Expands the shared reader macro for the `alert_comments` row model.
 */
#include "entities/alert_comments.hpp"

CORVANTIS_ENTITY_READER(alert_comments)
