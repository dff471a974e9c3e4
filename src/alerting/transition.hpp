// The alert transition: turns each evaluation outcome into stored alert changes and at most one
// notification. It links a new activation to an alert of the same key an operator closed
// shortly before, limits how often an unchanged active alert is rewritten, asks the group
// correlator about new activations, holds the clear of an incident whose activation was held,
// and decides repeats and their escalation.
//
// Everything here is shared by the alert evaluation workers: the write cache is a sharded
// concurrent map, the correlator and the fan-out are the process's shared objects. No lock is
// held across a store call. A transition never throws: each failure is logged and ends or
// shortens the step.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "alerting/condition_state.hpp"
#include "alerts/store.hpp"
#include "config_store/notification_rules.hpp"

namespace corvantis::alerting {

using alerts::NotificationTrigger;
template <class T>
using awaitable = alerts::awaitable<T>;

// Target of the transition's and the evaluation job's log events.
inline constexpr std::string_view kHandlersTarget = "corvantis_agent::handlers";

// An operator close at or after now minus this makes a new activation a reopen.
inline constexpr std::chrono::seconds kReopenWindow{600};
// An unchanged active record is rewritten only when its last write is at least this old.
inline constexpr std::chrono::seconds kRewriteInterval{60};

// What was last written for an active alert key.
struct AlertWriteRecord {
  std::string message;
  TimePoint written_at{};
  bool flapping = false;
  std::optional<std::string> suppression_reason;
};

// One per process, created empty at start-up. Each get, insert and remove is atomic on its
// own; a check followed by an insert is not. Each call takes only its shard's lock and calls
// nothing else, so it may be called while the condition state's lock is held.
class AlertWriteCache {
 public:
  std::optional<AlertWriteRecord> get(const AlertKey& key) const;
  // Whether the key's last write holds the alert's message, flapping flag and suppression
  // reason and is younger than kRewriteInterval at `now`; compares in place, copies nothing.
  bool wrote_recently(const AlertKey& key, const Alert& alert, TimePoint now) const;
  void insert(const AlertKey& key, AlertWriteRecord record);
  void remove(const AlertKey& key);

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<AlertKey, AlertWriteRecord, AlertKeyHash> entries;
  };
  Shard& shard(const AlertKey& key) const { return shards_[AlertKeyHash()(key) % kShards]; }
  mutable std::array<Shard, kShards> shards_;
};

// Whether a new activation is caused by an alert upstream of its device. The correlator
// records the cause itself; an error is thrown.
class GroupAlertCorrelator {
 public:
  enum class Result : std::uint8_t { NotSuppressed, Suppressed };
  virtual ~GroupAlertCorrelator() = default;
  virtual awaitable<Result> correlate_activation(Alert alert) = 0;
};

// The answer without any group rule: nothing is suppressed.
class NoGroupCorrelation final : public GroupAlertCorrelator {
 public:
  awaitable<Result> correlate_activation(Alert) override { co_return Result::NotSuppressed; }
};

// One notification leaving a transition: the record as just written, its trigger, the device's
// profile name and the job's time.
struct Notification {
  Alert alert;
  NotificationTrigger trigger = NotificationTrigger::Activated;
  std::optional<std::string> profile;
  TimePoint now{};
};

// Hands a notification to the channels; reports its own failures and never throws.
using NotificationFanOut = std::function<awaitable<void>(Notification)>;

// Sends nothing (no notification channel is wired into the process yet).
NotificationFanOut no_fan_out();

// The handles a transition works with. All of them are shared and outlive every transition.
struct TransitionContext {
  alerts::AlertStoreHandle alerts;
  config_store::NotificationRuleStoreHandle notification_rules;
  std::shared_ptr<GroupAlertCorrelator> correlator;
  NotificationFanOut fan_out;
  std::shared_ptr<AlertWriteCache> write_cache;
  // Given back a failed activation's key (forgotten) or a failed clear's record (reinstated).
  std::shared_ptr<AlertStateStore> state;
};

// Applies one outcome of the evaluation of `key` at `now`. Nothing happens for Nothing.
awaitable<void> apply_alert_transition(const TransitionContext& context, EvaluationOutcome outcome, AlertKey key,
                                       std::optional<std::string> profile, TimePoint now);

// Whether applying `outcome` would change and announce nothing: no outcome, or an active alert
// written unchanged less than kRewriteInterval ago. Evaluations test this first, so the steady
// state (most keys, most of the time) costs no store call and no coroutine.
bool transition_writes_nothing(const TransitionContext& context, const EvaluationOutcome& outcome, const AlertKey& key,
                               TimePoint now);

// The escalation after a repeat that brings the count to `repeat_count`, over the levels of
// every rule (rule order, then level order): the greatest `after_repeats` not above the
// count, the last of equal ones; (0, none) when no level qualifies.
std::pair<std::uint32_t, std::optional<std::string>> escalation_for(
    const std::vector<config_store::NotificationRule>& rules, std::uint32_t repeat_count);

}  // namespace corvantis::alerting
