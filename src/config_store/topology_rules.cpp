#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
    auto metrics = json::from_value<std::vector<std::string>>(*row.watched_metrics);
    if (!metrics) throw Error(std::move(metrics.error().message));
    out.watched_metrics = std::move(*metrics);
  }
  return out;
}

namespace {

std::string select_from(const db::Dialect& d) {
  return "SELECT " + tr::select_list(d) + " FROM " + d.quote(tr::Entity::kTable);
}

std::vector<TopologyRule> convert(const std::vector<db::Row>& rows) {
  auto records = tr::read_rows(rows);
  std::vector<TopologyRule> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(topology_rule_from_row(r));
  return out;
}

std::optional<db::Json> watched_metrics_json(const TopologyRule& rule) {
  if (!rule.watched_metrics) return std::nullopt;
  json::Array a;
  a.reserve(rule.watched_metrics->size());
  for (const auto& m : *rule.watched_metrics) a.emplace_back(m);
  return db::Json(json::write(json::Value(std::move(a))));
}

constexpr std::array<std::string_view, 6> kUpdated{"name",          "enabled",         "my_key_expression",
                                                   "claimed_neighbors_expression", "rank_expression",
                                                   "watched_metrics"};

}  // namespace

db::awaitable<std::vector<TopologyRule>> SqlTopologyRuleStore::list() {
  auto rows = co_await db_.query(db::Statement(select_from(db_.dialect())));
  co_return convert(rows);
}

db::awaitable<std::optional<TopologyRule>> SqlTopologyRuleStore::get(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st(select_from(d) + " WHERE " + d.quote("id") + " = ? LIMIT 1");
  st.bind(id);
  auto row = co_await db_.query_optional(std::move(st));
  std::optional<TopologyRule> out;
  if (row) out = topology_rule_from_row(tr::read_row(*row));
  co_return out;
}

db::awaitable<void> SqlTopologyRuleStore::save(const TopologyRule& rule) {
  const auto metrics = watched_metrics_json(rule);
  const auto now = std::chrono::system_clock::now();
  const auto d = db_.dialect();
  const auto table = d.quote(tr::Entity::kTable);

  if (d.backend() != db::Backend::MySql) {
    static constexpr std::array<std::string_view, 1> kKey{"id"};
    static constexpr std::array<std::string_view, 7> kUpdate{"name",          "enabled",
                                                             "my_key_expression", "claimed_neighbors_expression",
                                                             "rank_expression",   "watched_metrics",
                                                             "updated_at"};
    db::Statement st("INSERT INTO " + table + " (" + tr::select_list(d) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)" +
                     d.upsert_clause(kKey, kUpdate));
    st.bind(rule.id);
    st.bind(rule.name);
    st.bind(rule.my_key_expression);
    st.bind(rule.claimed_neighbors_expression);
    st.bind(rule.rank_expression);
    st.bind(metrics);
    st.bind(rule.enabled);
    st.bind(now);
    st.bind(now);
    co_await db_.execute(std::move(st));
    co_return;
  }

  // MySQL's ON DUPLICATE KEY UPDATE fires on the unique name index as well as on the key, so
  // a new rule carrying another rule's name would silently overwrite that rule. Here the rule
  // is updated by id first and inserted only when no row has its id: the insert then meets
  // the name index as a plain insert and is refused with the unique-constraint error, as on
  // the other backends.
  std::string set;
  for (auto c : kUpdated) set += d.quote(c) + " = ?, ";
  set += d.quote("updated_at") + " = ?";
  auto update = [&]() -> db::Statement {
    db::Statement st("UPDATE " + table + " SET " + set + " WHERE " + d.quote("id") + " = ?");
    st.bind(rule.name);
    st.bind(rule.enabled);
    st.bind(rule.my_key_expression);
    st.bind(rule.claimed_neighbors_expression);
    st.bind(rule.rank_expression);
    st.bind(metrics);
    st.bind(now);
    st.bind(rule.id);
    return st;
  };
  // Found rows are counted, so an update that changes nothing still reports its row.
  const auto updated = co_await db_.execute(update());
  if (updated.rows_affected > 0) co_return;
  db::Statement insert("INSERT INTO " + table + " (" + tr::select_list(d) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(rule.id);
  insert.bind(rule.name);
  insert.bind(rule.my_key_expression);
  insert.bind(rule.claimed_neighbors_expression);
  insert.bind(rule.rank_expression);
  insert.bind(metrics);
  insert.bind(rule.enabled);
  insert.bind(now);
  insert.bind(now);
  std::optional<db::DatabaseError> refused;
  try {
    co_await db_.execute(std::move(insert));
  } catch (const db::DatabaseError& e) {
    if (e.kind() != db::DatabaseError::Kind::UniqueViolation) throw;
    refused = e;
  }
  if (!refused) co_return;
  // A concurrent save of the same id may have inserted the row in between: then this save
  // is the later one and updates it; otherwise the name was taken and the refusal stands.
  const auto retried = co_await db_.execute(update());
  if (retried.rows_affected == 0) throw *refused;
}

db::awaitable<void> SqlTopologyRuleStore::remove(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(tr::Entity::kTable) + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  co_await db_.execute(std::move(st));
}

}  // namespace corvantis::config_store
