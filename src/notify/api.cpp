/*
 * Checks request bodies for channels, rules and maintenance windows, and turns the last two into
 * records for the store. Each check trims its text field in place and returns the first refusal it
 * meets, or nullopt when the body may be saved. The conversions check nothing, so a body should go
 * through its check first; that is also what makes the trimmed name the one stored.
 */
#include "notify/api.hpp"

#include <array>

#include "core/text.hpp"
#include "notify/address_guard.hpp"
#include "notify/mail_message.hpp"

namespace corvantis::notify {

namespace {

// Compared exactly, with no trimming or case folding: "mon" and "Mon " are both refused.
constexpr std::array<std::string_view, 7> kWeekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Stops at the first bad entry and names it by its zero-based position, so a fault in the second
// subnet starts with "subnets[1]: ".
Refusal check_subnets(const std::vector<config_store::SubnetTarget>& subnets) {
  for (std::size_t i = 0; i < subnets.size(); ++i)
    if (auto ok = config_store::validate_subnet_target(subnets[i]); !ok)
      return "subnets[" + std::to_string(i) + "]: " + ok.error();
  return std::nullopt;
}

Refusal trim_name(std::string& name) {
  name = std::string(text::trim_white_space(name));
  if (name.empty()) return std::string("name must not be empty");
  return std::nullopt;
}

}  // namespace

// Trimming comes first, so that white space alone counts as empty and the later checks see the
// text that remains in the body. Kinds other than Webhook and Email are only checked for
// emptiness.
Refusal check_channel_body(NotificationChannelBody& body) {
  body.target = std::string(text::trim_white_space(body.target));
  if (body.target.empty()) return std::string("target must not be empty");
  if (body.kind == config_store::NotificationChannelKind::Webhook)
    if (auto ok = validate_webhook_target(body.target); !ok) return ok.error();
  // A target the mail sender cannot read would fail at every notification instead.
  if (body.kind == config_store::NotificationChannelKind::Email)
    if (auto mailbox = parse_mailbox(body.target); !mailbox)
      return "email target must be a valid mailbox: " + mailbox.error();
  return std::nullopt;
}

Refusal check_rule_body(NotificationRuleBody& body) {
  if (auto r = trim_name(body.name)) return r;
  // Only the presence of the pair is checked, not its order, so a window from 22:00 to 06:00
  // passes.
  if (body.active_from.has_value() != body.active_to.has_value())
    return std::string("active_from and active_to must be set together, or both left unset");
  for (const auto& day : body.days_of_week)
    if (std::find(kWeekdays.begin(), kWeekdays.end(), day) == kWeekdays.end())
      return "invalid days_of_week entry '" + day +
             "' \xE2\x80\x94 must be one of Mon/Tue/Wed/Thu/Fri/Sat/Sun";
  return check_subnets(body.subnets);
}

Refusal check_window_body(MaintenanceWindowBody& body) {
  if (auto r = trim_name(body.name)) return r;
  if (body.ends_at < body.starts_at) return std::string("ends_at must not be before starts_at");
  return check_subnets(body.subnets);
}

// The body is taken by value, so the moves empty this function's own copy; a caller that still
// needs the body can pass it without std::move. The record's id comes from the argument.
config_store::NotificationRule rule_from_body(NotificationRuleBody b, Uuid id) {
  config_store::NotificationRule r;
  r.id = id;
  r.name = std::move(b.name);
  r.enabled = b.enabled;
  r.min_level = b.min_level;
  r.subnets = std::move(b.subnets);
  r.profiles = std::move(b.profiles);
  r.device_ids = std::move(b.device_ids);
  r.active_from = b.active_from;
  r.active_to = b.active_to;
  r.days_of_week = std::move(b.days_of_week);
  r.notify_on_activate = b.notify_on_activate;
  r.notify_on_clear = b.notify_on_clear;
  r.recipients = std::move(b.recipients);
  r.repeat_after_seconds = b.repeat_after_seconds;
  r.repeat_interval_seconds = b.repeat_interval_seconds;
  r.max_repeats = b.max_repeats;
  r.escalation_levels = std::move(b.escalation_levels);
  return r;
}

config_store::MaintenanceWindow window_from_body(MaintenanceWindowBody b, Uuid id) {
  config_store::MaintenanceWindow w;
  w.id = id;
  w.name = std::move(b.name);
  w.enabled = b.enabled;
  w.starts_at = b.starts_at;
  w.ends_at = b.ends_at;
  w.subnets = std::move(b.subnets);
  w.profiles = std::move(b.profiles);
  w.device_ids = std::move(b.device_ids);
  return w;
}

}  // namespace corvantis::notify
