/*
 * Maps `group_alert_rules` rows to rules and back, and sends the store's reads, upserts and
 * deletes through the row store `rows_`. Single and list reads share group_alert_rule_from_row,
 * while save builds the record itself and stamps it with the current time. Nothing here catches
 * exceptions, so a failure in `rows_` reaches the awaiting caller.
 */
#include "config_store/group_alert_rules.hpp"

#include <array>
#include <chrono>

namespace corvantis::config_store {

namespace ga = entities::group_alert_rules;

// The row's two timestamps are not carried over, so they play no part when rules are compared.
GroupAlertRule group_alert_rule_from_row(const ga::Record& row) {
  GroupAlertRule out;
  out.id = row.id;
  out.name = row.name;
  out.enabled = row.enabled;
  out.cause_expression = row.cause_expression;
  out.effect_expression = row.effect_expression;
  return out;
}

namespace {

std::vector<GroupAlertRule> convert(const std::vector<ga::Record>& records) {
  std::vector<GroupAlertRule> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(group_alert_rule_from_row(r));
  return out;
}

// The primary key is the table's only unique key. created_at keeps the first save's time.
constexpr std::array<ga::Column, 5> kGroupRuleColumnsUpdated{ga::Column::name, ga::Column::enabled, ga::Column::cause_expression,
                                             ga::Column::effect_expression, ga::Column::updated_at};

}  // namespace

db::awaitable<std::vector<GroupAlertRule>> SqlGroupAlertRuleStore::list() {
  auto records = co_await rows_.list();
  co_return convert(records);
}

db::awaitable<std::optional<GroupAlertRule>> SqlGroupAlertRuleStore::get(db::Uuid id) {
  auto record = co_await rows_.get(id);
  std::optional<GroupAlertRule> out;
  // A missing row gives an empty optional, not an error.
  if (record) out = group_alert_rule_from_row(*record);
  co_return out;
}

db::awaitable<void> SqlGroupAlertRuleStore::save(GroupAlertRule rule) {
  const auto now = std::chrono::system_clock::now();
  ga::Record r;
  r.id = rule.id;
  r.name = std::move(rule.name);
  r.cause_expression = std::move(rule.cause_expression);
  r.effect_expression = std::move(rule.effect_expression);
  r.enabled = rule.enabled;
  // Used only when the row is new: created_at is not in kGroupRuleColumnsUpdated, so a resave
  // changes updated_at alone of the two.
  r.created_at = now;
  r.updated_at = now;
  co_await rows_.upsert(ga::ActiveRecord(std::move(r)), kGroupRuleColumnsUpdated);
}

db::awaitable<void> SqlGroupAlertRuleStore::remove(db::Uuid id) { co_await rows_.remove(id); }

}  // namespace corvantis::config_store
