// The checks the configuration API makes before it saves a notification channel, a notification
// rule or a maintenance window, and the records it then saves. Pure functions; the handlers in
// web/notifications.cpp read the bodies, call these and the stores, and answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "notify/forms.hpp"

namespace corvantis::notify {

// A refusal: always status 400 with this text.
using Refusal = std::optional<std::string>;

// Trims the target (Unicode white space); refuses an empty one, for webhooks a target the
// save-time address check refuses, and for e-mail one that is not a mailbox.
Refusal check_channel_body(NotificationChannelBody& body);

// Trims the name; then the name, the window pair, the weekdays and the subnets, in that order.
Refusal check_rule_body(NotificationRuleBody& body);
// Trims the name; then the name, the order of the bounds (equal passes) and the subnets.
Refusal check_window_body(MaintenanceWindowBody& body);

config_store::NotificationRule rule_from_body(NotificationRuleBody body, Uuid id);
config_store::MaintenanceWindow window_from_body(MaintenanceWindowBody body, Uuid id);

}  // namespace corvantis::notify
