/*
 * Carries one evaluation outcome through to the alert store and then to the notifications.
 * `apply_alert_transition` first adjusts the write cache, then writes the alert, and announces
 * something only once the store has accepted that write. Activations pass the group correlator and
 * clears a look at the stored row before they fan out; an outcome without a trigger ends in the
 * repeat check instead. The write cache is shared between jobs and guarded by one mutex per shard,
 * and it lets an unchanged, still-active alert skip the store.
 */
#include "alerting/transition.hpp"

#include <algorithm>

#include <boost/uuid/uuid_io.hpp>

#include "config_store/notification_matching.hpp"
#include "core/attempt.hpp"
#include "logging/log.hpp"

namespace corvantis::alerting {

namespace {

using Kind = EvaluationOutcome::Kind;
using logging::field;

std::string row_key_text(const Alert& a) { return a.row_key.value_or(""); }
std::string id_text(const Uuid& id) { return boost::uuids::to_string(id); }

// Holds exactly the fields that `wrote_recently` compares, plus the time of the write; a field
// added to one must be added to the other.
AlertWriteRecord write_record(const Alert& a, TimePoint now) {
  return AlertWriteRecord{a.message, now, a.flapping, a.suppression_reason};
}

// The alert and profile are taken by value so that they live in the coroutine's own frame across
// suspensions; the context is only referenced and must outlive the call.
awaitable<void> fan_out(const TransitionContext& c, Alert alert, NotificationTrigger trigger,
                        std::optional<std::string> profile, TimePoint now) {
  if (!c.fan_out) co_return;
  Notification n;
  n.alert = std::move(alert);
  n.trigger = trigger;
  n.profile = std::move(profile);
  n.now = now;
  co_await c.fan_out(std::move(n));
}

// Step 9: a repeat of a still-active (or flapping) alert, written as a compare-and-set on the
// repeat count read, so of two concurrent jobs of one device only one notifies.
awaitable<void> repeat_check(const TransitionContext& c, const Alert& alert, std::optional<std::string> profile,
                             TimePoint now) {
  // The stored row is read afresh because its repeat count is what the later compare-and-set is
  // checked against.
  auto read = co_await attempt(c.alerts->get_alert(alert.id));
  if (!read) {
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to load alert for repeat notification", field("alert", alert.name),
                       field("error", read.error()));
    co_return;
  }
  auto& stored = *read;
  if (!stored || !c.notification_rules) co_return;

  std::vector<config_store::NotificationRule> rules;
  try {
    rules = co_await c.notification_rules->list();
  } catch (...) {
    co_return;
  }
  if (rules.empty()) co_return;
  // The view points into `profile`, so `profile` may be moved only after the matching below is
  // done.
  std::optional<std::string_view> profile_view;
  if (profile) profile_view = *profile;
  // One matching rule that is due is enough: however many are due, a single repeat goes out.
  const auto due = std::ranges::find_if(rules, [&](const config_store::NotificationRule& r) {
    return config_store::matches(r, stored->device_ip, profile_view, stored->device_id, stored->level, now) &&
           config_store::repeat_due(r, *stored, now);
  });
  if (due == rules.end()) co_return;

  // Kept apart because the stored count is raised before the write. If two jobs both read 2, both
  // offer 3 on condition that the row still says 2; the second finds 3 and loses.
  const std::uint32_t read_count = stored->repeat_count;
  stored->repeat_count = read_count + 1;
  // Looks through the whole rule list, not just the rule found due, and uses the count already
  // raised.
  auto [level, reason] = escalation_for(rules, stored->repeat_count);
  stored->escalation_level = level;
  stored->escalation_reason = std::move(reason);
  stored->repeated_at = now;
  bool won = false;
  try {
    won = co_await c.alerts->write_repeat(*stored, read_count);
  } catch (...) {
    co_return;
  }
  if (!won) co_return;
  co_await fan_out(c, std::move(*stored), NotificationTrigger::Repeated, std::move(profile), now);
}

}  // namespace

// Returns a copy, so the caller holds nothing inside the shard once the lock is released.
std::optional<AlertWriteRecord> AlertWriteCache::get(const AlertKey& key) const {
  auto& s = shard(key);
  std::lock_guard lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

bool AlertWriteCache::wrote_recently(const AlertKey& key, const Alert& alert, TimePoint now) const {
  auto& s = shard(key);
  std::lock_guard lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return false;
  const AlertWriteRecord& last = it->second;
  // Only these three fields force an early write; any other difference waits until the record is
  // `kRewriteInterval` old. At exactly that age the answer is false and the alert is written.
  return last.message == alert.message && last.flapping == alert.flapping &&
         last.suppression_reason == alert.suppression_reason && now - last.written_at < kRewriteInterval;
}

// Predicts the early exits of `apply_alert_transition` without changing anything, so the two must
// be kept in step.
bool transition_writes_nothing(const TransitionContext& c, const EvaluationOutcome& outcome, const AlertKey& key,
                               TimePoint now) {
  if (outcome.kind == Kind::Nothing || !outcome.alert) return true;
  return outcome.kind == Kind::StillActive && c.write_cache->wrote_recently(key, *outcome.alert, now);
}

void AlertWriteCache::insert(const AlertKey& key, AlertWriteRecord record) {
  auto& s = shard(key);
  std::lock_guard lock(s.mutex);
  s.entries.insert_or_assign(key, std::move(record));
}

void AlertWriteCache::remove(const AlertKey& key) {
  auto& s = shard(key);
  std::lock_guard lock(s.mutex);
  s.entries.erase(key);
}

NotificationFanOut no_fan_out() {
  return [](Notification) -> awaitable<void> { co_return; };
}

std::pair<std::uint32_t, std::optional<std::string>> escalation_for(
    const std::vector<config_store::NotificationRule>& rules, std::uint32_t repeat_count) {
  const config_store::EscalationLevel* best = nullptr;
  for (const auto& rule : rules) {
    for (const auto& level : rule.escalation_levels) {
      // Picks the highest threshold reached; on a tie the later one in rule order wins. With
      // levels at 3 and 6, a count of 5 gives 3, and a count of 2 gives 0 without a reason. The
      // loops must go by reference, since `best` points into `rules`.
      if (level.after_repeats <= repeat_count && (!best || level.after_repeats >= best->after_repeats)) best = &level;
    }
  }
  if (!best) return {0, std::nullopt};
  return {best->after_repeats, best->reason};
}

awaitable<void> apply_alert_transition(const TransitionContext& c, EvaluationOutcome outcome, AlertKey key,
                                       std::optional<std::string> profile, TimePoint now) {
  if (outcome.kind == Kind::Nothing || !outcome.alert) co_return;
  // From here on only `outcome.kind` may be read; the alert inside the outcome has been moved
  // from.
  Alert alert = std::move(*outcome.alert);
  std::optional<NotificationTrigger> trigger;

  switch (outcome.kind) {
    case Kind::Activated: {
      // Looked up before the write so that the link is stored along with the alert. A failed
      // lookup costs only the link, not the activation.
      const auto recent = co_await attempt(
          c.alerts->find_recent_manual_close(alert.device_id, alert.name, alert.row_key, now - kReopenWindow));
      if (!recent) {
        CORVANTIS_LOG_WARN(kHandlersTarget,
                           "failed to check for a recent manual close — persisting without a "
                           "reopened_from_alert_id link",
                           field("ip", alert.device_ip), field("alert", alert.name), field("error", recent.error()));
      } else if (const auto& closed = *recent) {
        alert.reopened_from_alert_id = closed->id;
        CORVANTIS_LOG_INFO(kHandlersTarget, "alert reopened — linking to the manually closed alert it followed",
                           field("ip", alert.device_ip), field("alert", alert.name),
                           field("row_key", row_key_text(alert)), field("previous_alert_id", id_text(closed->id)));
      }
      c.write_cache->insert(key, write_record(alert, now));
      CORVANTIS_LOG_WARN(kHandlersTarget, "alert activated", field("ip", alert.device_ip), field("alert", alert.name),
                         field("row_key", row_key_text(alert)));
      // A flapping alert gets no trigger, so after the write it goes to the repeat check rather
      // than being announced.
      if (!alert.flapping) trigger = NotificationTrigger::Activated;
      break;
    }
    case Kind::Cleared: {
      // With the record gone, a clear that fails to persist and is reinstated cannot be mistaken
      // for recently written: the next still-active outcome writes.
      c.write_cache->remove(key);
      CORVANTIS_LOG_INFO(kHandlersTarget, "alert cleared", field("ip", alert.device_ip), field("alert", alert.name),
                         field("row_key", row_key_text(alert)),
                         field("auto_clear_reason",
                               alert.auto_clear_reason ? alerts::json_word(*alert.auto_clear_reason) : ""));
      if (!alert.flapping) trigger = NotificationTrigger::Cleared;
      break;
    }
    case Kind::StillActive: {
      // Leaves before the repeat check too, so an unchanged alert is considered for a repeat no
      // more often than once per `kRewriteInterval`.
      if (c.write_cache->wrote_recently(key, alert, now)) co_return;
      c.write_cache->insert(key, write_record(alert, now));
      break;
    }
    case Kind::Nothing: co_return;
  }

  // One statement that never resets the stored repeat fields and never reopens a row an
  // operator closed meanwhile.
  const auto written = co_await attempt(c.alerts->write_evaluated_alert(alert));
  // Two layers: the outer result tells whether the write ran at all, the inner boolean whether the
  // store applied it.
  if (!written) {
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to persist alert transition", field("ip", alert.device_ip),
                       field("alert", alert.name), field("error", written.error()));
    if (outcome.kind == Kind::Activated && c.state) {
      // The alert exists nowhere but in memory: start the key over, so the next true
      // observation activates (and announces) it afresh.
      c.state->forget_if_active(key, alert.id);
      c.write_cache->remove(key);
    } else if (outcome.kind == Kind::Cleared && c.state) {
      // The store still holds it active: give the key its record back so the clear is retried.
      c.state->reinstate(alert);
    }
    co_return;
  }
  // An operator closed the stored alert meanwhile: nothing of this evaluation is announced.
  if (!*written) co_return;

  if (trigger == NotificationTrigger::Activated) {
    // Stays empty without a correlator or after a failure. An empty optional never equals
    // `Suppressed`, so both cases go on to notify.
    std::optional<GroupAlertCorrelator::Result> result;
    std::optional<Error> correlation_failure;
    if (c.correlator) {
      try {
        result = co_await c.correlator->correlate_activation(alert);
      } catch (...) {
        correlation_failure = current_exception_as_error();
      }
    }
    if (correlation_failure) {
      CORVANTIS_LOG_WARN(kHandlersTarget, "group correlation failed on activation — notifying anyway (safe default)",
                         field("error", *correlation_failure), field("ip", alert.device_ip),
                         field("alert", alert.name), field("alert_id", id_text(alert.id)));
    } else if (result == GroupAlertCorrelator::Result::Suppressed) {
      CORVANTIS_LOG_INFO(kHandlersTarget, "notification dispatch held — activation is group-suppressed",
                         field("ip", alert.device_ip), field("alert", alert.name), field("alert_id", id_text(alert.id)));
      co_return;
    }
    co_await fan_out(c, std::move(alert), NotificationTrigger::Activated, std::move(profile), now);
    co_return;
  }

  if (trigger == NotificationTrigger::Cleared) {
    // The decision rests on the stored row's suppression mark, not on the evaluated alert. A
    // failed read or a missing row still notifies.
    const auto stored = co_await attempt(c.alerts->get_alert(alert.id));
    if (!stored) {
      CORVANTIS_LOG_WARN(kHandlersTarget,
                         "failed to read the persisted alert for the clear-side suppression check — notifying anyway",
                         field("error", stored.error()), field("ip", alert.device_ip), field("alert", alert.name),
                         field("alert_id", id_text(alert.id)));
    } else if (*stored && (*stored)->suppressed_by_alert_id) {
      CORVANTIS_LOG_INFO(kHandlersTarget,
                         "notification dispatch held — clearing a group-suppressed incident that was never announced",
                         field("ip", alert.device_ip), field("alert", alert.name), field("alert_id", id_text(alert.id)));
      co_return;
    }
    co_await fan_out(c, std::move(alert), NotificationTrigger::Cleared, std::move(profile), now);
    co_return;
  }

  co_await repeat_check(c, alert, std::move(profile), now);
}

}  // namespace corvantis::alerting
