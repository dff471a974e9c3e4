// Round-trip steps of one group of tables:
// Jobs, users and sessions, settings, the journal, logs and the assistant.

#include "entities/tables_test_support.hpp"

#include "entities/assistant_conversations.hpp"
#include "entities/assistant_messages.hpp"
#include "entities/jobs.hpp"
#include "entities/journal_entries.hpp"
#include "entities/logs.hpp"
#include "entities/queue_control.hpp"
#include "entities/role_permissions.hpp"
#include "entities/roles.hpp"
#include "entities/sessions.hpp"
#include "entities/settings.hpp"
#include "entities/users.hpp"

namespace corvantis::entities::tables_testing {

std::vector<TableStep> system_tables() {
  return steps_for<assistant_conversations::Entity,
                  assistant_messages::Entity,
                  jobs::Entity,
                  journal_entries::Entity,
                  logs::Entity,
                  queue_control::Entity,
                  role_permissions::Entity,
                  roles::Entity,
                  sessions::Entity,
                  settings::Entity,
                  users::Entity>();
}

}  // namespace corvantis::entities::tables_testing
