/*
 * Defines the row readers; a NULL in any column throws RowError.
 */
#include "entities/assistant_conversations.hpp"

CORVANTIS_ENTITY_READER(assistant_conversations)
