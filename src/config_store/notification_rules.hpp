// Notification rules: which alerts are announced to whom (levels, covered devices, days and a
// daily UTC window, triggers, recipients, repeats and escalation), and their SQL store in the
// `notification_rules` table. The store keeps no cache: every call reads or writes the table,
// so an edit is seen by the next alert transition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert.hpp"
#include "config_store/json_columns.hpp"
#include "core/types.hpp"
#include "db/sql.hpp"
#include "entities/notification_rules.hpp"
#include "entities/row_store.hpp"

namespace corvantis::config_store {

using alerts::AlertLevel;

struct NotificationRule {
  Uuid id{};
  std::string name;
  // A disabled rule is never selected.
  bool enabled = false;
  // The lowest alert level the rule reacts to.
  AlertLevel min_level = AlertLevel::Info;
  // Devices covered: those in one of the subnets (and, when profiles are listed, with one of
  // those profiles), plus every listed device.
  std::vector<SubnetTarget> subnets;
  std::vector<std::string> profiles;
  std::vector<Uuid> device_ids;
  // The daily window in UTC; it applies only when both ends are present, and wraps past
  // midnight when `active_from` is after `active_to`.
  std::optional<TimeOfDay> active_from;
  std::optional<TimeOfDay> active_to;
  // "Mon" … "Sun"; empty means every day.
  std::vector<std::string> days_of_week;
  bool notify_on_activate = false;
  bool notify_on_clear = false;
  std::vector<RecipientRef> recipients;
  // Repeats of a still-active alert; any of the three at 0 switches repeats off.
  std::uint64_t repeat_after_seconds = 0;
  std::uint64_t repeat_interval_seconds = 0;
  std::uint32_t max_repeats = 0;
  std::vector<EscalationLevel> escalation_levels;

  friend bool operator==(const NotificationRule&, const NotificationRule&) = default;
};

// The stored words of the `min_level` column: "info", "warning", "critical".
std::string_view stored_level_word(AlertLevel level) noexcept;
// Exactly the three lower-case words; anything else is "unknown alert level '…'".
std::expected<AlertLevel, std::string> level_from_stored_word(std::string_view text);

// The window bounds as stored: "HH:MM:SS", any fraction of a second dropped.
std::string format_stored_time(const TimeOfDay& t);
// Reads "%H:%M:%S"; on failure the whole message "invalid stored time '…': <why>".
std::expected<TimeOfDay, std::string> parse_stored_time(std::string_view text);

// Every operation returns the database's failure, or the reader's message for a row that does
// not convert, as a corvantis::Error with no context added; nothing is logged or retried.
class NotificationRuleStore {
 public:
  virtual ~NotificationRuleStore() = default;
  // Every rule, in the order the database returns the rows. One row that does not convert fails
  // the whole call: no partial list.
  virtual db::awaitable<std::vector<NotificationRule>> list() = 0;
  virtual db::awaitable<std::optional<NotificationRule>> get(Uuid id) = 0;
  // Inserts the rule or replaces every stored field of the rule with the same id (its creation
  // time kept). One statement: a failed save writes nothing.
  virtual db::awaitable<void> save(NotificationRule rule) = 0;
  // Succeeds also when no such rule exists.
  virtual db::awaitable<void> remove(Uuid id) = 0;
};

using NotificationRuleStoreHandle = std::shared_ptr<NotificationRuleStore>;

class SqlNotificationRuleStore final : public NotificationRuleStore {
 public:
  explicit SqlNotificationRuleStore(db::Database db) : rows_(std::move(db)) {}
  static std::shared_ptr<SqlNotificationRuleStore> create(db::Database db) {
    return std::make_shared<SqlNotificationRuleStore>(std::move(db));
  }

  db::awaitable<std::vector<NotificationRule>> list() override;
  db::awaitable<std::optional<NotificationRule>> get(Uuid id) override;
  db::awaitable<void> save(NotificationRule rule) override;
  db::awaitable<void> remove(Uuid id) override;

 private:
  entities::SqlRowStore<entities::notification_rules::Entity> rows_;
};

// Converts one row of `notification_rules` (read by name) into a rule, checks in column order;
// throws corvantis::Error with the first failure's message.
NotificationRule notification_rule_from_row(const db::Row& row);

}  // namespace corvantis::config_store
