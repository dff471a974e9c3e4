// Round-trip steps of one group of tables:
// Alerts, their comments, and the rules and channels that act on them.

#include "entities/tables_test_support.hpp"

#include "entities/alert_comment_attachments.hpp"
#include "entities/alert_comments.hpp"
#include "entities/alerts.hpp"
#include "entities/group_alert_rules.hpp"
#include "entities/maintenance_windows.hpp"
#include "entities/notification_channels.hpp"
#include "entities/notification_rules.hpp"

namespace corvantis::entities::tables_testing {

std::vector<TableStep> alerting_tables() {
  return steps_for<alert_comment_attachments::Entity,
                  alert_comments::Entity,
                  alerts::Entity,
                  group_alert_rules::Entity,
                  maintenance_windows::Entity,
                  notification_channels::Entity,
                  notification_rules::Entity>();
}

}  // namespace corvantis::entities::tables_testing
