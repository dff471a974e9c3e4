/*
 * Defines the row readers; NULL content, tool_call or tool_result becomes nullopt.
 */
#include "entities/assistant_messages.hpp"

CORVANTIS_ENTITY_READER(assistant_messages)
