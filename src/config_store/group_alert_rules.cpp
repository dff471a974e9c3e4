#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "config_store/group_alert_rules.hpp"

#include <array>
#include <chrono>

namespace corvantis::config_store {

namespace ga = entities::group_alert_rules;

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

std::string select_from(const db::Dialect& d) {
  return "SELECT " + ga::select_list(d) + " FROM " + d.quote(ga::Entity::kTable);
}

std::vector<GroupAlertRule> convert(const std::vector<db::Row>& rows) {
  auto records = ga::read_rows(rows);
  std::vector<GroupAlertRule> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(group_alert_rule_from_row(r));
  return out;
}

}  // namespace

db::awaitable<std::vector<GroupAlertRule>> SqlGroupAlertRuleStore::list() {
  auto rows = co_await db_.query(db::Statement(select_from(db_.dialect())));
  co_return convert(rows);
}

db::awaitable<std::optional<GroupAlertRule>> SqlGroupAlertRuleStore::get(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st(select_from(d) + " WHERE " + d.quote("id") + " = ? LIMIT 1");
  st.bind(id);
  auto row = co_await db_.query_optional(std::move(st));
  std::optional<GroupAlertRule> out;
  if (row) out = group_alert_rule_from_row(ga::read_row(*row));
  co_return out;
}

db::awaitable<void> SqlGroupAlertRuleStore::save(const GroupAlertRule& rule) {
  const auto now = std::chrono::system_clock::now();
  const auto d = db_.dialect();
  // The primary key is the table's only unique key, so MySQL's duplicate-key update can only
  // meet the row of the same id.
  static constexpr std::array<std::string_view, 1> kKey{"id"};
  static constexpr std::array<std::string_view, 5> kUpdate{"name", "enabled", "cause_expression",
                                                           "effect_expression", "updated_at"};
  db::Statement st("INSERT INTO " + d.quote(ga::Entity::kTable) + " (" + ga::select_list(d) +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?)" + d.upsert_clause(kKey, kUpdate));
  st.bind(rule.id);
  st.bind(rule.name);
  st.bind(rule.cause_expression);
  st.bind(rule.effect_expression);
  st.bind(rule.enabled);
  st.bind(now);
  st.bind(now);
  co_await db_.execute(std::move(st));
}

db::awaitable<void> SqlGroupAlertRuleStore::remove(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(ga::Entity::kTable) + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  co_await db_.execute(std::move(st));
}

}  // namespace corvantis::config_store
