/*
 * Narrows step by step: rules are filtered by trigger and match, the selected rules give
 * recipients, recipients become a list of distinct user ids, and those users' enabled channels
 * become queue jobs. Store reads run through read_with_retry inside attempt, so a final failure
 * arrives as a value to log instead of an exception. Failing to read rules or channels ends the
 * fan-out, failing to read users loses only the role recipients, and failing to write or enqueue a
 * job loses only that channel.
 */
#include "notify/fan_out.hpp"

#include <algorithm>
#include <map>

#include "config_store/notification_matching.hpp"
#include "core/attempt.hpp"
#include "json/write.hpp"
#include "queue/payloads.hpp"

namespace corvantis::notify {

namespace {

using config_store::NotificationRule;
using Uuid = alerts::Uuid;
using logging::field;

// Repeats have no flag of their own: all three repeat settings must be nonzero. A rule with 600,
// 600 and max_repeats 0 therefore never allows one. Whether a repeat is due is not decided here.
bool trigger_allowed(const NotificationRule& rule, alerts::NotificationTrigger trigger) {
  switch (trigger) {
    case alerts::NotificationTrigger::Activated:
      return rule.notify_on_activate;
    case alerts::NotificationTrigger::Cleared:
      return rule.notify_on_clear;
    case alerts::NotificationTrigger::Repeated:
      return rule.repeat_after_seconds != 0 && rule.repeat_interval_seconds != 0 && rule.max_repeats != 0;
  }
  // Reached only by a value outside the cases above; it selects no rule.
  return false;
}

}  // namespace

namespace detail {

// A chain of "read failed" and "table is locked" gives "read failed: table is locked".
std::string error_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

void log_retry(std::string_view label, int attempt, long delay_ms, std::string_view error) {
  CORVANTIS_LOG_WARN(kFanOutLogTarget, "notification fan-out store read failed; retrying", field("label", label),
                     field("attempt", static_cast<std::uint64_t>(attempt)),
                     field("delay_ms", static_cast<std::uint64_t>(delay_ms)), field("error", error));
}

}  // namespace detail

std::vector<NotificationRule> select_notification_rules(const std::vector<NotificationRule>& rules,
                                                        alerts::NotificationTrigger trigger, const alerts::Alert& alert,
                                                        const std::optional<std::string>& profile,
                                                        std::chrono::system_clock::time_point now) {
  std::vector<NotificationRule> out;
  // Borrows the text of `profile`, which outlives the loop, and stays empty when the device has no
  // profile.
  std::optional<std::string_view> profile_view;
  if (profile) profile_view = *profile;
  for (const auto& rule : rules) {
    if (!rule.enabled || !trigger_allowed(rule, trigger)) continue;
    if (!config_store::matches(rule, alert.device_ip, profile_view, alert.device_id, alert.level, now)) continue;
    out.push_back(rule);
  }
  return out;
}

boost::asio::awaitable<void> fan_out_notifications(FanOutInput in) {
  // Refers into `in`, which was taken by value and so lives in the coroutine frame across every
  // suspension below.
  const std::string& alert_name = in.alert.name;

  const auto read = co_await attempt(read_with_retry("notification rules", [&] { return in.rules->list(); }));
  if (!read) {
    CORVANTIS_LOG_WARN(kFanOutLogTarget,
                       "failed to load notification rules after retries \xE2\x80\x94 skipping notification dispatch "
                       "for this transition",
                       field("alert", alert_name), field("error", detail::error_text(read.error())));
    co_return;
  }
  const std::vector<NotificationRule>& rules = *read;

  const auto selected = select_notification_rules(rules, in.trigger, in.alert, in.profile, in.now);
  if (selected.empty()) co_return;

  // The spans view recipient lists without copying them, so `selected` must stay alive and
  // unchanged until the user ids are collected.
  std::vector<std::span<const config_store::RecipientRef>> recipients;
  bool any_role = false;
  for (const auto& rule : selected) {
    recipients.push_back(config_store::recipients_for_repeat(rule, in.alert.repeat_count));
    for (const auto& r : recipients.back()) any_role = any_role || r.is_role();
  }

  // Stays empty when no role is named or the users cannot be read; the lookups below then find
  // nobody and only directly named users remain.
  std::map<Uuid, std::vector<Uuid>> role_members;
  if (any_role) {
    const auto users =
        co_await attempt(read_with_retry("users for notification roles", [&] { return in.auth->list_users(); }));
    if (!users) {
      CORVANTIS_LOG_WARN(kFanOutLogTarget,
                         "failed to load users to resolve role recipients \xE2\x80\x94 role-based recipients skipped "
                         "for this transition",
                         field("alert", alert_name), field("error", detail::error_text(users.error())));
    } else {
      for (const auto& u : *users)
        if (u.role_id) role_members[*u.role_id].push_back(u.id);
    }
  }

  std::vector<Uuid> user_ids;
  // Keeps the first mention of a user and drops later ones, so someone named by two rules, or
  // directly and through a role, is asked for once.
  auto add = [&](const Uuid& id) {
    if (std::find(user_ids.begin(), user_ids.end(), id) == user_ids.end()) user_ids.push_back(id);
  };
  for (const auto& list : recipients)
    for (const auto& r : list) {
      if (!r.is_role()) {
        add(r.id);
        continue;
      }
      if (auto it = role_members.find(r.id); it != role_members.end())
        for (const auto& id : it->second) add(id);
    }
  // Possible even with rules selected, for instance when they name only roles that nobody holds.
  if (user_ids.empty()) co_return;

  // Secrets stay sealed here: a channel whose secret cannot be opened still gets its job,
  // which then fails on its own with the secret box's error.
  const auto listed = co_await attempt(
      read_with_retry("notification channels", [&] { return in.channels->list_summaries_for_users(user_ids); }));
  if (!listed) {
    CORVANTIS_LOG_WARN(kFanOutLogTarget,
                       "failed to load notification channels \xE2\x80\x94 skipping notification dispatch for this "
                       "transition",
                       field("alert", alert_name), field("error", detail::error_text(listed.error())));
    co_return;
  }

  for (const auto& channel : *listed) {
    if (!channel.enabled) continue;
    const std::string channel_id = json::format_uuid(channel.id);
    queue::NotificationDispatchPayload payload;
    payload.channel_id = channel.id;
    payload.alert_id = in.alert.id;
    payload.alert = in.alert;
    payload.trigger = in.trigger;
    json::Value document;
    // Writing the payload may throw; catching it inside the loop lets the remaining channels still
    // get their jobs.
    try {
      document = queue::write_payload(payload);
    } catch (...) {
      CORVANTIS_LOG_WARN(kFanOutLogTarget, "failed to serialize notification dispatch payload",
                         field("alert", alert_name), field("channel_id", channel_id),
                         field("error", detail::error_text(current_exception_as_error())));
      continue;
    }
    // Lets the queue recognise a notification that is already waiting: the same change fanned out
    // twice adds no second job, while another trigger does.
    const std::string key = queue::notification_dedupe_key(payload);
    const auto enqueued = co_await attempt(in.queue->enqueue(QueueKind::NotificationDispatch, std::move(document), key));
    if (!enqueued) {
      CORVANTIS_LOG_WARN(kFanOutLogTarget, "failed to enqueue notification dispatch job", field("alert", alert_name),
                         field("channel_id", channel_id), field("error", detail::error_text(enqueued.error())));
    }
  }
}

}  // namespace corvantis::notify
