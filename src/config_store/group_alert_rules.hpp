// The group-alert rule store: the operators' rules in `group_alert_rules` that let an earlier
// alert of one device (the cause) suppress an alert of a neighbouring device (the effect).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "entities/group_alert_rules.hpp"
#include "entities/row_store.hpp"

namespace corvantis::config_store {

struct GroupAlertRule {
  db::Uuid id{};
  // Not unique: several rules may share a name.
  std::string name;
  bool enabled = true;
  std::string cause_expression;
  std::string effect_expression;

  friend bool operator==(const GroupAlertRule&, const GroupAlertRule&) = default;
};

GroupAlertRule group_alert_rule_from_row(const entities::group_alert_rules::Record& row);

// Every operation is one statement; a database failure is thrown as the access layer raised
// it, with no context added. Lists come back in the database's order and fail whole on the
// first row that cannot be read. No cache, no logs.
class GroupAlertRuleStore {
 public:
  virtual ~GroupAlertRuleStore() = default;
  // Disabled rules included.
  virtual db::awaitable<std::vector<GroupAlertRule>> list() = 0;
  virtual db::awaitable<std::optional<GroupAlertRule>> get(db::Uuid id) = 0;
  // Inserts, or replaces every field of the row with the rule's id and its updated_at;
  // created_at keeps the first save's time.
  virtual db::awaitable<void> save(GroupAlertRule rule) = 0;
  // Succeeds whether or not the row existed.
  virtual db::awaitable<void> remove(db::Uuid id) = 0;
};

using GroupAlertRuleStoreHandle = std::shared_ptr<GroupAlertRuleStore>;

// Built over the database of the `group_alerts` domain.
class SqlGroupAlertRuleStore final : public GroupAlertRuleStore {
 public:
  explicit SqlGroupAlertRuleStore(db::Database db) : rows_(std::move(db)) {}
  static std::shared_ptr<SqlGroupAlertRuleStore> create(db::Database db) {
    return std::make_shared<SqlGroupAlertRuleStore>(std::move(db));
  }

  db::awaitable<std::vector<GroupAlertRule>> list() override;
  db::awaitable<std::optional<GroupAlertRule>> get(db::Uuid id) override;
  db::awaitable<void> save(GroupAlertRule rule) override;
  db::awaitable<void> remove(db::Uuid id) override;

 private:
  entities::SqlRowStore<entities::group_alert_rules::Entity> rows_;
};

}  // namespace corvantis::config_store
