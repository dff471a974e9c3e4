#include "topology/store.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>

#include "entities/row_store.hpp"
#include "entities/topology_claims.hpp"
#include "entities/topology_device_keys.hpp"
#include "entities/topology_hierarchy_overrides.hpp"

namespace corvantis::topology {

namespace {

namespace keys_rows = entities::topology_device_keys;
namespace claim_rows = entities::topology_claims;
namespace override_rows = entities::topology_hierarchy_overrides;

// Every row of one rule in one of the three tables, read through the table's row model.
template <class E>
awaitable<std::vector<typename E::Record>> rows_of_rule(db::Database db, std::string rule) {
  entities::SqlRowStore<E> rows(std::move(db));
  std::vector<db::Value> of_rule;
  of_rule.emplace_back(std::move(rule));
  co_return co_await rows.list_where(E::Column::rule_name, std::move(of_rule));
}

// The rows of E whose `column` holds `value`; more conditions may be added.
template <class E>
std::vector<entities::Equals<E>> where(typename E::Column column, db::Value value) {
  std::vector<entities::Equals<E>> out;
  out.emplace_back(column, std::move(value));
  return out;
}

}  // namespace

awaitable<std::vector<TopologyEdge>> load_topology(db::Database db, std::string rule) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<keys_rows::Record> key_records;
  std::vector<claim_rows::Record> claim_records;
  std::vector<override_rows::Record> override_records;
  if (db.dialect().backend() == db::Backend::Sqlite) {
    // In-process: nothing to overlap but thread hops.
    key_records = co_await rows_of_rule<keys_rows::Entity>(db, rule);
    claim_records = co_await rows_of_rule<claim_rows::Entity>(db, rule);
    override_records = co_await rows_of_rule<override_rows::Entity>(db, rule);
  } else {
    // Three independent round trips to the server: together they take as long as the longest.
    auto read = co_await (rows_of_rule<keys_rows::Entity>(db, rule) && rows_of_rule<claim_rows::Entity>(db, rule) &&
                          rows_of_rule<override_rows::Entity>(db, rule));
    key_records = std::move(std::get<0>(read));
    claim_records = std::move(std::get<1>(read));
    override_records = std::move(std::get<2>(read));
  }

  std::vector<KeyRow> keys;
  keys.reserve(key_records.size());
  for (auto& r : key_records) {
    KeyRow k;
    k.device_id = r.device_id;
    k.my_key = std::move(r.my_key);
    k.rank = r.rank;
    keys.push_back(std::move(k));
  }
  std::vector<ClaimRow> claims;
  claims.reserve(claim_records.size());
  for (auto& r : claim_records) {
    ClaimRow c;
    c.claimer_device_id = r.claimer_device_id;
    c.claimed_key = std::move(r.claimed_key);
    claims.push_back(std::move(c));
  }
  std::vector<OverrideRow> overrides;
  overrides.reserve(override_records.size());
  for (const auto& r : override_records) {
    OverrideRow o;
    o.device_a = r.device_a;
    o.device_b = r.device_b;
    o.upstream_device_id = r.upstream_device_id;
    overrides.push_back(o);
  }
  co_return derive_edges(keys, claims, overrides);
}

awaitable<void> SqlTopologyStore::record_device_topology(std::string rule, Uuid device, std::optional<std::string> key,
                                                         std::vector<std::string> claims, std::optional<double> rank) {
  const db::Timestamp now = std::chrono::system_clock::now();
  auto tx = co_await db_.begin();
  if (!key) {
    auto mine = where<keys_rows::Entity>(keys_rows::Column::rule_name, db::Value(rule));
    mine.emplace_back(keys_rows::Column::device_id, db::Value(device));
    co_await entities::remove_where<keys_rows::Entity>(tx, std::move(mine));
  } else {
    static constexpr std::array<keys_rows::Column, 3> kUpdated{keys_rows::Column::my_key, keys_rows::Column::rank,
                                                               keys_rows::Column::updated_at};
    keys_rows::Record r;
    r.rule_name = rule;
    r.device_id = device;
    r.my_key = *key;
    r.rank = rank;
    r.updated_at = now;
    keys_rows::ActiveRecord row(std::move(r));
    co_await entities::upsert(tx, std::move(row), kUpdated);
  }
  auto mine = where<claim_rows::Entity>(claim_rows::Column::rule_name, db::Value(rule));
  mine.emplace_back(claim_rows::Column::claimer_device_id, db::Value(device));
  co_await entities::remove_where<claim_rows::Entity>(tx, std::move(mine));
  if (key && !claims.empty()) {
    std::vector<claim_rows::ActiveRecord> rows;
    rows.reserve(claims.size());
    for (auto& c : claims) {
      claim_rows::Record r;
      r.rule_name = rule;
      r.claimer_device_id = device;
      r.claimed_key = std::move(c);
      r.observed_at = now;
      rows.emplace_back(std::move(r));
    }
    co_await entities::insert_all(tx, std::move(rows));
  }
  co_await tx.commit();
}

awaitable<std::vector<TopologyClaimView>> SqlTopologyStore::neighbors(std::string rule, Uuid device) {
  auto all = co_await load_topology(db_, std::move(rule));
  std::vector<TopologyClaimView> out;
  for (const auto& e : all) {
    if (e.device_a != device && e.device_b != device) continue;
    TopologyClaimView v;
    v.neighbor_device_id = e.device_a == device ? e.device_b : e.device_a;
    v.confirmed = e.confirmed;
    v.upstream_device_id = e.upstream_device_id;
    v.direction_overridden = e.direction_overridden;
    out.push_back(v);
  }
  co_return out;
}

awaitable<std::vector<TopologyEdge>> SqlTopologyStore::edges(std::string rule) {
  co_return co_await load_topology(db_, std::move(rule));
}

awaitable<void> SqlTopologyStore::set_hierarchy_override(std::string rule, Uuid a, Uuid b, Uuid upstream) {
  if (upstream != a && upstream != b) throw Error(std::string(kUpstreamNotInEdge));
  const auto [low, high] = ordered_pair(a, b);
  static constexpr std::array<override_rows::Column, 2> kUpdated{override_rows::Column::upstream_device_id,
                                                                 override_rows::Column::updated_at};
  override_rows::Record r;
  r.rule_name = std::move(rule);
  r.device_a = low;
  r.device_b = high;
  r.upstream_device_id = upstream;
  r.updated_at = std::chrono::system_clock::now();
  override_rows::ActiveRecord row(std::move(r));
  co_await entities::upsert(db_, std::move(row), kUpdated);
}

awaitable<void> SqlTopologyStore::clear_hierarchy_override(std::string rule, Uuid a, Uuid b) {
  const auto [low, high] = ordered_pair(a, b);
  auto pair = where<override_rows::Entity>(override_rows::Column::rule_name, db::Value(rule));
  pair.emplace_back(override_rows::Column::device_a, db::Value(low));
  pair.emplace_back(override_rows::Column::device_b, db::Value(high));
  co_await entities::remove_where<override_rows::Entity>(db_, std::move(pair));
}

awaitable<void> SqlTopologyStore::delete_rule_topology(std::string rule) {
  auto tx = co_await db_.begin();
  co_await entities::remove_where<keys_rows::Entity>(tx, keys_rows::Column::rule_name, db::Value(rule));
  co_await entities::remove_where<claim_rows::Entity>(tx, claim_rows::Column::rule_name, db::Value(rule));
  co_await entities::remove_where<override_rows::Entity>(tx, override_rows::Column::rule_name, db::Value(rule));
  co_await tx.commit();
}

awaitable<void> SqlTopologyStore::delete_device_topology(Uuid device) {
  auto tx = co_await db_.begin();
  co_await entities::remove_where<keys_rows::Entity>(tx, keys_rows::Column::device_id, db::Value(device));
  co_await entities::remove_where<claim_rows::Entity>(tx, claim_rows::Column::claimer_device_id, db::Value(device));
  // The device is on either side of the pairs it belongs to.
  co_await entities::remove_where<override_rows::Entity>(tx, override_rows::Column::device_a, db::Value(device));
  co_await entities::remove_where<override_rows::Entity>(tx, override_rows::Column::device_b, db::Value(device));
  co_await tx.commit();
}

}  // namespace corvantis::topology
