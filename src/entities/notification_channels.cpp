/*
 * Supplies the reader for channel rows, in which only the secret may be absent.
 */
#include "entities/notification_channels.hpp"

CORVANTIS_ENTITY_READER(notification_channels)
