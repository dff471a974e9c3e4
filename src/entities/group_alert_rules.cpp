/*
 * Supplies the row reader that the header declares for suppression rules, keyed by id.
 */
#include "entities/group_alert_rules.hpp"

CORVANTIS_ENTITY_READER(group_alert_rules)
