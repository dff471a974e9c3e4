/*
 * Supplies the reader for rule rows, whose active hours and escalation levels may be absent.
 */
#include "entities/notification_rules.hpp"

CORVANTIS_ENTITY_READER(notification_rules)
