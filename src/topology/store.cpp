/*
 * Keeps topology reports and upstream overrides in three SQL tables and works out edges on each
 * read. A write goes through the row models; replacing a device's report, and deleting a whole
 * rule or device, touch several tables and share one transaction. A read selects the few columns
 * it needs from each table, turns them into plain row structs and hands them to derive_edges, so
 * no edge is ever written back. Override pairs are put into one fixed order before they are
 * written or removed, and both paths must keep doing so to reach the same row.
 */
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

// The columns edges are derived from, of one rule's rows of a table: nothing else is read or
// decoded (the rows' times, for one, would cost more than the edges themselves).
awaitable<std::vector<db::Row>> columns_of_rule(db::Database db, std::string columns, std::string_view table,
                                                std::string rule) {
  // Column and table names cannot be bound as parameters, so they are joined into the text;
  // load_topology passes fixed names plus the dialect's quoted column. The rule name is the
  // caller's value and is bound.
  db::Statement s("SELECT " + columns + " FROM " + std::string(table) + " WHERE rule_name = ?");
  s.bind(std::move(rule));
  co_return co_await db.query(std::move(s));
}

// The rows of E whose `column` holds `value`; more conditions may be added.
template <class E>
std::vector<entities::Equals<E>> where(typename E::Column column, db::Value value) {
  // Starts the condition list with one entry; callers append the others, and a row has to meet all
  // of them, such as rule and device together.
  std::vector<entities::Equals<E>> out;
  out.emplace_back(column, std::move(value));
  return out;
}

}  // namespace

awaitable<std::vector<TopologyEdge>> load_topology(db::Database db, std::string rule) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The order of names in these three strings fixes the positions read further down, so a column
  // added or moved here must be changed there too. RANK is a reserved word in MySQL 8, hence the
  // quoting by dialect.
  const std::string key_columns = "device_id, my_key, " + db.dialect().quote("rank");
  const std::string claim_columns = "claimer_device_id, claimed_key";
  const std::string override_columns = "device_a, device_b, upstream_device_id";
  std::vector<db::Row> key_rows;
  // From here on this name, like override_rows below, hides the namespace alias of the same name
  // inside this function.
  std::vector<db::Row> claim_rows;
  std::vector<db::Row> override_rows;
  if (db.dialect().backend() == db::Backend::Sqlite) {
    // In-process: nothing to overlap but thread hops.
    key_rows = co_await columns_of_rule(db, key_columns, "topology_device_keys", rule);
    claim_rows = co_await columns_of_rule(db, claim_columns, "topology_claims", rule);
    override_rows = co_await columns_of_rule(db, override_columns, "topology_hierarchy_overrides", rule);
  } else {
    // Three independent round trips to the server: together they take as long as the longest.
    auto read = co_await (columns_of_rule(db, key_columns, "topology_device_keys", rule) &&
                          columns_of_rule(db, claim_columns, "topology_claims", rule) &&
                          columns_of_rule(db, override_columns, "topology_hierarchy_overrides", rule));
    // The combined result keeps the operands' order: keys, claims, overrides.
    key_rows = std::move(std::get<0>(read));
    claim_rows = std::move(std::get<1>(read));
    override_rows = std::move(std::get<2>(read));
  }

  std::vector<KeyRow> keys;
  keys.reserve(key_rows.size());
  for (const auto& r : key_rows) {
    KeyRow k;
    k.device_id = r.get<Uuid>(std::size_t{0});
    k.my_key = r.get<std::string>(std::size_t{1});
    // The rank may be null, so it is read as an optional; a device without a rank still gets a key
    // row.
    k.rank = r.get<std::optional<double>>(std::size_t{2});
    keys.push_back(std::move(k));
  }
  std::vector<ClaimRow> claims;
  claims.reserve(claim_rows.size());
  for (const auto& r : claim_rows) {
    ClaimRow c;
    c.claimer_device_id = r.get<Uuid>(std::size_t{0});
    c.claimed_key = r.get<std::string>(std::size_t{1});
    claims.push_back(std::move(c));
  }
  std::vector<OverrideRow> overrides;
  overrides.reserve(override_rows.size());
  for (const auto& r : override_rows) {
    OverrideRow o;
    o.device_a = r.get<Uuid>(std::size_t{0});
    o.device_b = r.get<Uuid>(std::size_t{1});
    o.upstream_device_id = r.get<Uuid>(std::size_t{2});
    overrides.push_back(o);
  }
  // The edges are joined in memory from the complete rows of the rule, so the cost follows the
  // size of the rule, even when the caller wants one device.
  co_return derive_edges(keys, claims, overrides);
}

awaitable<void> SqlTopologyStore::record_device_topology(std::string rule, Uuid device, std::optional<std::string> key,
                                                         std::vector<std::string> claims, std::optional<double> rank) {
  // Taken once, so that the key row and all claim rows of one report carry the same time.
  const db::Timestamp now = std::chrono::system_clock::now();
  // Everything up to the commit belongs to this transaction. If a statement throws, the commit is
  // not reached and the earlier report stays as it was.
  auto tx = co_await db_.begin();
  if (!key) {
    // Both conditions are needed: the rule alone would remove the keys of every device under it.
    auto mine = where<keys_rows::Entity>(keys_rows::Column::rule_name, db::Value(rule));
    mine.emplace_back(keys_rows::Column::device_id, db::Value(device));
    co_await entities::remove_where<keys_rows::Entity>(tx, std::move(mine));
  } else {
    // The columns to overwrite when the device already has a row under this rule. The rule name
    // and device id identify the row and are left out.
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
  // Runs with or without a key. The old claims have to go before the new ones are inserted, or a
  // neighbour that is no longer claimed would remain: after "B,C" a report of "C" must leave just
  // C.
  co_await entities::remove_where<claim_rows::Entity>(tx, std::move(mine));
  // Claims that arrive without a key are dropped, and an empty list needs no insert.
  if (key && !claims.empty()) {
    std::vector<claim_rows::ActiveRecord> rows;
    rows.reserve(claims.size());
    for (auto& c : claims) {
      claim_rows::Record r;
      r.rule_name = rule;
      r.claimer_device_id = device;
      // Each text is moved out of the list, which is not used again after this loop.
      r.claimed_key = std::move(c);
      r.observed_at = now;
      rows.emplace_back(std::move(r));
    }
    co_await entities::insert_all(tx, std::move(rows));
  }
  co_await tx.commit();
}

awaitable<std::vector<TopologyClaimView>> SqlTopologyStore::neighbors(std::string rule, Uuid device) {
  // There is no narrower query for one device: the whole rule is loaded and then filtered. With
  // edges 1-2 and 1-3, asking for device 2 gives one view, whose neighbour is 1.
  auto all = co_await load_topology(db_, std::move(rule));
  std::vector<TopologyClaimView> out;
  for (const auto& e : all) {
    if (e.device_a != device && e.device_b != device) continue;
    TopologyClaimView v;
    // The device may be on either side of the edge, so the neighbour is whichever end it is not.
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
  // Pairs are stored in one order whatever the caller gave, so (2,1) and (1,2) name the same row
  // and the second call updates the first.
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
  // Touches one table, so it runs on the database handle without an explicit transaction.
  co_await entities::upsert(db_, std::move(row), kUpdated);
}

awaitable<void> SqlTopologyStore::clear_hierarchy_override(std::string rule, Uuid a, Uuid b) {
  // Must order the pair as the setter does; otherwise a reversed pair would match no row and the
  // override would stay.
  const auto [low, high] = ordered_pair(a, b);
  auto pair = where<override_rows::Entity>(override_rows::Column::rule_name, db::Value(rule));
  pair.emplace_back(override_rows::Column::device_a, db::Value(low));
  pair.emplace_back(override_rows::Column::device_b, db::Value(high));
  co_await entities::remove_where<override_rows::Entity>(db_, std::move(pair));
}

awaitable<void> SqlTopologyStore::delete_rule_topology(std::string rule) {
  // One transaction, so that a failure cannot leave a rule with claims but no keys, or the
  // reverse.
  auto tx = co_await db_.begin();
  co_await entities::remove_where<keys_rows::Entity>(tx, keys_rows::Column::rule_name, db::Value(rule));
  co_await entities::remove_where<claim_rows::Entity>(tx, claim_rows::Column::rule_name, db::Value(rule));
  co_await entities::remove_where<override_rows::Entity>(tx, override_rows::Column::rule_name, db::Value(rule));
  co_await tx.commit();
}

awaitable<void> SqlTopologyStore::delete_device_topology(Uuid device) {
  auto tx = co_await db_.begin();
  co_await entities::remove_where<keys_rows::Entity>(tx, keys_rows::Column::device_id, db::Value(device));
  // Matches the claimer. Claims made by others hold a key text and no device id, so they are not
  // found here.
  co_await entities::remove_where<claim_rows::Entity>(tx, claim_rows::Column::claimer_device_id, db::Value(device));
  // The device is on either side of the pairs it belongs to.
  co_await entities::remove_where<override_rows::Entity>(tx, override_rows::Column::device_a, db::Value(device));
  co_await entities::remove_where<override_rows::Entity>(tx, override_rows::Column::device_b, db::Value(device));
  co_await tx.commit();
}

}  // namespace corvantis::topology
