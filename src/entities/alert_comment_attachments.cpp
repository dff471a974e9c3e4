/*
 * Expands the shared reader macro for the `alert_comment_attachments` row model.
 */
#include "entities/alert_comment_attachments.hpp"

CORVANTIS_ENTITY_READER(alert_comment_attachments)
