// Every row model, and the list of their entities for code that walks all tables.
#pragma once

#include <tuple>

#include "entities/alert_comment_attachments.hpp"
#include "entities/alert_comments.hpp"
#include "entities/alerts.hpp"
#include "entities/assistant_conversations.hpp"
#include "entities/assistant_messages.hpp"
#include "entities/device_metric_history.hpp"
#include "entities/device_metric_settings.hpp"
#include "entities/device_metrics.hpp"
#include "entities/devices.hpp"
#include "entities/discovery_configs.hpp"
#include "entities/discovery_subnet_labels.hpp"
#include "entities/discovery_subnet_oids.hpp"
#include "entities/discovery_subnets.hpp"
#include "entities/group_alert_rules.hpp"
#include "entities/jobs.hpp"
#include "entities/journal_entries.hpp"
#include "entities/logs.hpp"
#include "entities/maintenance_windows.hpp"
#include "entities/notification_channels.hpp"
#include "entities/notification_rules.hpp"
#include "entities/profile_alerts.hpp"
#include "entities/profile_metrics.hpp"
#include "entities/profile_service_checks.hpp"
#include "entities/profile_syslog.hpp"
#include "entities/profile_traps.hpp"
#include "entities/profiles.hpp"
#include "entities/queue_control.hpp"
#include "entities/role_permissions.hpp"
#include "entities/roles.hpp"
#include "entities/sessions.hpp"
#include "entities/settings.hpp"
#include "entities/topology_claims.hpp"
#include "entities/topology_device_keys.hpp"
#include "entities/topology_hierarchy_overrides.hpp"
#include "entities/topology_rules.hpp"
#include "entities/users.hpp"

namespace corvantis::entities {
using AllEntities = std::tuple<
    alert_comment_attachments::Entity,
    alert_comments::Entity,
    alerts::Entity,
    assistant_conversations::Entity,
    assistant_messages::Entity,
    device_metric_history::Entity,
    device_metric_settings::Entity,
    device_metrics::Entity,
    devices::Entity,
    discovery_configs::Entity,
    discovery_subnet_labels::Entity,
    discovery_subnet_oids::Entity,
    discovery_subnets::Entity,
    group_alert_rules::Entity,
    jobs::Entity,
    journal_entries::Entity,
    logs::Entity,
    maintenance_windows::Entity,
    notification_channels::Entity,
    notification_rules::Entity,
    profile_alerts::Entity,
    profile_metrics::Entity,
    profile_service_checks::Entity,
    profile_syslog::Entity,
    profile_traps::Entity,
    profiles::Entity,
    queue_control::Entity,
    role_permissions::Entity,
    roles::Entity,
    sessions::Entity,
    settings::Entity,
    topology_claims::Entity,
    topology_device_keys::Entity,
    topology_hierarchy_overrides::Entity,
    topology_rules::Entity,
    users::Entity
>;
}  // namespace corvantis::entities
