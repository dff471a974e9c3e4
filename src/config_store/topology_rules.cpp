/*
 * Carries topology rules between the TopologyRule value and its database row. Reads go through
 * rows_ and topology_rule_from_row, which decodes the JSON metrics column and throws when it does
 * not fit; save builds a whole row and upserts it by id. Both directions keep an absent metrics
 * list apart from an empty one.
 */
#include "config_store/topology_rules.hpp"

#include <array>
#include <chrono>

#include "json/typed.hpp"

namespace corvantis::config_store {

namespace tr = entities::topology_rules;

TopologyRule topology_rule_from_row(const tr::Record& row) {
  TopologyRule out;
  out.id = row.id;
  out.name = row.name;
  out.enabled = row.enabled;
  out.my_key_expression = row.my_key_expression;
  out.claimed_neighbors_expression = row.claimed_neighbors_expression;
  out.rank_expression = row.rank_expression;
  // SQL NULL is an absent list; a JSON null inside the column is not a list and fails.
  if (row.watched_metrics) {
    // from_value reports failure as a value; it becomes an exception here, because the return type
    // has no room for an error.
    auto metrics = json::from_value<std::vector<std::string>>(*row.watched_metrics);
    if (!metrics) throw Error(std::move(metrics.error().message));
    out.watched_metrics = std::move(*metrics);
  }
  return out;
}

namespace {

std::vector<TopologyRule> convert(const std::vector<tr::Record>& records) {
  std::vector<TopologyRule> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(topology_rule_from_row(r));
  return out;
}

// No list becomes SQL NULL and an empty list becomes the JSON array []. Writing a JSON null for an
// absent list would make topology_rule_from_row throw on the next read.
std::optional<json::Value> watched_metrics_value(const TopologyRule& rule) {
  if (!rule.watched_metrics) return std::nullopt;
  json::Array a;
  a.reserve(rule.watched_metrics->size());
  for (const auto& m : *rule.watched_metrics) a.emplace_back(m);
  return json::Value(std::move(a));
}

// Every field but created_at follows the saved rule.
constexpr std::array<tr::Column, 7> kTopologyRuleColumnsUpdated{tr::Column::name,
                                             tr::Column::enabled,
                                             tr::Column::my_key_expression,
                                             tr::Column::claimed_neighbors_expression,
                                             tr::Column::rank_expression,
                                             tr::Column::watched_metrics,
                                             tr::Column::updated_at};

}  // namespace

db::awaitable<std::vector<TopologyRule>> SqlTopologyRuleStore::list() {
  auto records = co_await rows_.list();
  co_return convert(records);
}

db::awaitable<std::optional<TopologyRule>> SqlTopologyRuleStore::get(db::Uuid id) {
  auto record = co_await rows_.get(id);
  std::optional<TopologyRule> out;
  if (record) out = topology_rule_from_row(*record);
  co_return out;
}

db::awaitable<void> SqlTopologyRuleStore::save(TopologyRule rule) {
  // Read once, so a newly inserted row has equal created_at and updated_at.
  const auto now = std::chrono::system_clock::now();
  tr::Record r;
  r.id = rule.id;
  r.watched_metrics = watched_metrics_value(rule);
  // rule was passed by value, so its strings can be moved out; code below this point must not read
  // them from rule again.
  r.name = std::move(rule.name);
  r.my_key_expression = std::move(rule.my_key_expression);
  r.claimed_neighbors_expression = std::move(rule.claimed_neighbors_expression);
  r.rank_expression = std::move(rule.rank_expression);
  r.enabled = rule.enabled;
  // Takes effect on insert only: created_at is not among kTopologyRuleColumnsUpdated, so a later
  // save leaves the stored time alone.
  r.created_at = now;
  r.updated_at = now;
  // The unique name index is a second unique key: a new rule carrying another rule's name must
  // be refused, never overwrite that rule (MySQL's duplicate-key update would).
  co_await rows_.upsert(tr::ActiveRecord(std::move(r)), kTopologyRuleColumnsUpdated, entities::OtherUniqueKeys::Some);
}

db::awaitable<void> SqlTopologyRuleStore::remove(db::Uuid id) { co_await rows_.remove(id); }

}  // namespace corvantis::config_store
