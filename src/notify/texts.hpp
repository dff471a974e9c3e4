// What a notification says: the Russian subject and body of e-mail and Telegram messages, and
// the compact JSON document a webhook receives. Pure functions of the alert and the trigger,
// safe from any thread.
#pragma once

#include <string>

#include "alerts/alert.hpp"

namespace corvantis::notify {

using alerts::Alert;
using alerts::NotificationTrigger;

struct NotificationText {
  std::string subject;
  std::string body;
};

// Subject "[level] trigger — name на ip" and the body lines, each ending with a line feed.
NotificationText render_notification_text(const Alert& alert, NotificationTrigger trigger);

// A UTC time as RFC 3339 with the offset "+00:00" (fraction only when present, 3/6/9 digits).
std::string notification_time_text(alerts::TimePoint t);

// The webhook document {"trigger":…,"alert":{27 keys}}: compact, times ending in "Z", every key
// present (unset values null).
std::string webhook_body(const Alert& alert, NotificationTrigger trigger);

}  // namespace corvantis::notify
