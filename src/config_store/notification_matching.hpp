// The tests that select notification rules at an alert transition: does a rule apply to an
// alert on a device now, is a repeat of a still-active alert due, and who receives it after so
// many repeats. Pure functions of their arguments: the caller passes "now", every time test
// works in UTC, and nothing fails or allocates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "alerts/alert.hpp"
#include "config_store/notification_rules.hpp"

namespace corvantis::config_store {

using TimePoint = std::chrono::system_clock::time_point;

// The alert's level is at least the rule's `min_level`, the device is in scope and the rule is
// active now. `enabled` is the caller's to check.
bool matches(const NotificationRule& rule, std::string_view device_ip, std::optional<std::string_view> profile,
             const Uuid& device_id, AlertLevel level, TimePoint now);

// A listed device is always covered. Otherwise, when the rule has subnets, the device's IPv4
// address must lie in one of them (subnets with bad texts are skipped, a device address that is
// not IPv4 lies in none); then, when it has profiles, the device must have one of them (exact
// names). A rule with no scope at all covers every device; a rule that lists only device ids
// covers just those devices.
bool in_scope(const NotificationRule& rule, std::string_view device_ip, std::optional<std::string_view> profile,
              const Uuid& device_id);

// Today's weekday name (of now's own UTC date, also inside a window that wraps past midnight)
// is listed, when days are listed; and now's UTC time of day lies in the window, both ends
// included, when both ends are set.
bool active_at(const NotificationRule& rule, TimePoint now);

// The rule repeats (enabled, all three repeat settings non-zero), the alert is active, not
// acknowledged, not snoozed now, below the repeat limit, first seen at least
// `repeat_after_seconds` ago and, once repeated, last repeated at least
// `repeat_interval_seconds` ago. Spans are whole seconds truncated toward zero.
bool repeat_due(const NotificationRule& rule, const alerts::Alert& alert, TimePoint now);

// The recipients of the escalation level with the greatest `after_repeats` not above
// `repeat_count` (the last of equal ones), or the rule's own when none qualifies. An empty level
// is returned as it is: it silences the rule from then on.
std::span<const RecipientRef> recipients_for_repeat(const NotificationRule& rule, std::uint32_t repeat_count);

}  // namespace corvantis::config_store
