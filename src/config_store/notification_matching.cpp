/*
 * Decides whether a notification rule applies to an alert on a device, whether a repeat is due,
 * and which recipient list it goes to. The combined test runs level, scope and time in that order
 * and stops at the first that fails, while the repeat test and the recipient choice stand apart
 * from it. No state is kept between calls. The recipients come back as a view into the rule, so
 * the rule must outlive it and stay unchanged meanwhile.
 */
#include "config_store/notification_matching.hpp"

#include <array>

#include "config_store/subnet.hpp"

namespace corvantis::config_store {

namespace {

// The first operand is already 64-bit, so the product is too: 22:00 gives 79,200,000,000,000,
// which 32 bits cannot hold.
std::int64_t nanoseconds_of(const TimeOfDay& t) {
  return ((std::int64_t{t.hour} * 60 + t.minute) * 60 + t.second) * 1'000'000'000 + t.nanosecond;
}

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t whole_seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// The sign is tested before the cast, because a span of -1000 would become a huge unsigned number
// and pass the threshold.
bool at_least(std::int64_t span, std::uint64_t threshold) {
  return span >= 0 && static_cast<std::uint64_t>(span) >= threshold;
}

}  // namespace

bool matches(const NotificationRule& rule, std::string_view device_ip, std::optional<std::string_view> profile,
             const Uuid& device_id, AlertLevel level, TimePoint now) {
  if (level < rule.min_level) return false;
  if (!in_scope(rule, device_ip, profile, device_id)) return false;
  return active_at(rule, now);
}

bool in_scope(const NotificationRule& rule, std::string_view device_ip, std::optional<std::string_view> profile,
              const Uuid& device_id) {
  // Runs before the subnet test, so a listed device passes even when its address does not parse.
  for (const auto& id : rule.device_ids)
    if (id == device_id) return true;
  if (!rule.subnets.empty()) {
    auto address = parse_ipv4_strict(device_ip);
    if (!address) return false;
    bool inside = false;
    for (const auto& s : rule.subnets) {
      auto contains = subnet_contains(*address, s.ip, s.mask);
      if (contains && *contains) {
        inside = true;
        break;
      }
    }
    if (!inside) return false;
  }
  if (rule.profiles.empty()) {
    // Device ids alone narrow the scope to the listed devices, which matched above; they never
    // widen it to every device.
    return !(rule.subnets.empty() && !rule.device_ids.empty());
  }
  if (!profile) return false;
  for (const auto& p : rule.profiles)
    if (p == *profile) return true;
  return false;
}

bool active_at(const NotificationRule& rule, TimePoint now) {
  // Rounds down rather than toward zero, so the time of day stays non-negative for instants before
  // 1970 too.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  if (!rule.days_of_week.empty()) {
    static constexpr std::array<std::string_view, 7> kNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::string_view today = kNames[std::chrono::weekday(day).c_encoding()];
    bool listed = false;
    for (const auto& d : rule.days_of_week)
      if (d == today) listed = true;
    if (!listed) return false;
  }
  if (!rule.active_from || !rule.active_to) return true;
  const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now - day).count();
  const std::int64_t from = nanoseconds_of(*rule.active_from);
  const std::int64_t to = nanoseconds_of(*rule.active_to);
  // Equal bounds take this branch and admit a single nanosecond. With 22:00 to 06:00 the line
  // below applies: 23:00 passes on the start, 02:00 on the end.
  if (from <= to) return from <= t && t <= to;
  return t >= from || t <= to;
}

bool repeat_due(const NotificationRule& rule, const alerts::Alert& alert, TimePoint now) {
  if (!rule.enabled || rule.repeat_after_seconds == 0) return false;
  if (rule.repeat_interval_seconds == 0) return false;
  if (rule.max_repeats == 0) return false;
  if (alert.state != alerts::AlertState::Active) return false;
  if (alert.acknowledged_at) return false;
  if (alert.is_snoozed(now)) return false;
  if (alert.repeat_count >= rule.max_repeats) return false;
  if (!at_least(whole_seconds(alert.first_seen, now), rule.repeat_after_seconds)) return false;
  if (!alert.repeated_at) return true;
  return at_least(whole_seconds(*alert.repeated_at, now), rule.repeat_interval_seconds);
}

std::span<const RecipientRef> recipients_for_repeat(const NotificationRule& rule, std::uint32_t repeat_count) {
  const EscalationLevel* chosen = nullptr;
  for (const auto& level : rule.escalation_levels) {
    if (level.after_repeats > repeat_count) continue;
    // The levels need not be sorted; `>=` lets a later equal one replace the earlier.
    if (!chosen || level.after_repeats >= chosen->after_repeats) chosen = &level;
  }
  if (!chosen) return rule.recipients;
  return chosen->recipients;
}

}  // namespace corvantis::config_store
