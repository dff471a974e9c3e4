#include "topology/store.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

namespace corvantis::topology {

namespace {

awaitable<std::vector<db::Row>> rows_of_rule(db::Database db, std::string sql, std::string rule) {
  db::Statement query(std::move(sql));
  query.bind(std::move(rule));
  co_return co_await db.query(std::move(query));
}

}  // namespace

awaitable<std::vector<TopologyEdge>> load_topology(db::Database db, std::string rule) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string keys_sql = "SELECT device_id, my_key, " + db.dialect().quote("rank") +
                               " FROM topology_device_keys WHERE rule_name = ?";
  const std::string claims_sql = "SELECT claimer_device_id, claimed_key FROM topology_claims WHERE rule_name = ?";
  const std::string overrides_sql =
      "SELECT device_a, device_b, upstream_device_id FROM topology_hierarchy_overrides WHERE rule_name = ?";
  std::vector<db::Row> key_rows, claim_rows, override_rows;
  if (db.dialect().backend() == db::Backend::Sqlite) {
    // In-process: nothing to overlap but thread hops.
    key_rows = co_await rows_of_rule(db, keys_sql, rule);
    claim_rows = co_await rows_of_rule(db, claims_sql, rule);
    override_rows = co_await rows_of_rule(db, overrides_sql, rule);
  } else {
    // Three independent round trips to the server: together they take as long as the longest.
    auto read = co_await (rows_of_rule(db, keys_sql, rule) && rows_of_rule(db, claims_sql, rule) &&
                          rows_of_rule(db, overrides_sql, rule));
    key_rows = std::move(std::get<0>(read));
    claim_rows = std::move(std::get<1>(read));
    override_rows = std::move(std::get<2>(read));
  }

  std::vector<KeyRow> keys;
  keys.reserve(key_rows.size());
  for (const auto& r : key_rows) {
    KeyRow k;
    k.device_id = r.get<Uuid>("device_id");
    k.my_key = r.get<std::string>("my_key");
    k.rank = r.get<std::optional<double>>("rank");
    keys.push_back(std::move(k));
  }
  std::vector<ClaimRow> claims;
  claims.reserve(claim_rows.size());
  for (const auto& r : claim_rows) {
    ClaimRow c;
    c.claimer_device_id = r.get<Uuid>("claimer_device_id");
    c.claimed_key = r.get<std::string>("claimed_key");
    claims.push_back(std::move(c));
  }
  std::vector<OverrideRow> overrides;
  overrides.reserve(override_rows.size());
  for (const auto& r : override_rows) {
    OverrideRow o;
    o.device_a = r.get<Uuid>("device_a");
    o.device_b = r.get<Uuid>("device_b");
    o.upstream_device_id = r.get<Uuid>("upstream_device_id");
    overrides.push_back(o);
  }
  co_return derive_edges(keys, claims, overrides);
}

awaitable<void> SqlTopologyStore::record_device_topology(std::string rule, Uuid device, std::optional<std::string> key,
                                                         std::vector<std::string> claims, std::optional<double> rank) {
  const db::Timestamp now = std::chrono::system_clock::now();
  auto tx = co_await db_.begin();
  if (!key) {
    db::Statement drop("DELETE FROM topology_device_keys WHERE rule_name = ? AND device_id = ?");
    drop.bind(rule).bind(device);
    co_await tx.execute(std::move(drop));
  } else {
    constexpr std::string_view keys[] = {"rule_name", "device_id"};
    constexpr std::string_view updates[] = {"my_key", "rank", "updated_at"};
    db::Statement upsert("INSERT INTO topology_device_keys (rule_name, device_id, my_key, " +
                         tx.dialect().quote("rank") + ", updated_at) VALUES (?, ?, ?, ?, ?)" +
                         tx.dialect().upsert_clause(keys, updates));
    upsert.bind(rule).bind(device).bind(*key).bind(rank).bind(now);
    co_await tx.execute(std::move(upsert));
  }
  db::Statement forget("DELETE FROM topology_claims WHERE rule_name = ? AND claimer_device_id = ?");
  forget.bind(rule).bind(device);
  co_await tx.execute(std::move(forget));
  if (key && !claims.empty()) {
    std::string sql = "INSERT INTO topology_claims (rule_name, claimer_device_id, claimed_key, observed_at) VALUES ";
    for (std::size_t i = 0; i < claims.size(); ++i) sql += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
    db::Statement insert(std::move(sql));
    for (auto& c : claims) insert.bind(rule).bind(device).bind(std::move(c)).bind(now);
    co_await tx.execute(std::move(insert));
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
  constexpr std::string_view keys[] = {"rule_name", "device_a", "device_b"};
  constexpr std::string_view updates[] = {"upstream_device_id", "updated_at"};
  db::Statement upsert(
      "INSERT INTO topology_hierarchy_overrides (rule_name, device_a, device_b, upstream_device_id, updated_at) "
      "VALUES (?, ?, ?, ?, ?)" +
      db_.dialect().upsert_clause(keys, updates));
  upsert.bind(rule).bind(low).bind(high).bind(upstream).bind(db::Timestamp(std::chrono::system_clock::now()));
  co_await db_.execute(std::move(upsert));
}

awaitable<void> SqlTopologyStore::clear_hierarchy_override(std::string rule, Uuid a, Uuid b) {
  const auto [low, high] = ordered_pair(a, b);
  db::Statement drop("DELETE FROM topology_hierarchy_overrides WHERE rule_name = ? AND device_a = ? AND device_b = ?");
  drop.bind(rule).bind(low).bind(high);
  co_await db_.execute(std::move(drop));
}

awaitable<void> SqlTopologyStore::delete_rule_topology(std::string rule) {
  auto tx = co_await db_.begin();
  static constexpr const char* kTables[] = {"topology_device_keys", "topology_claims", "topology_hierarchy_overrides"};
  for (const char* table : kTables) {
    db::Statement drop(std::string("DELETE FROM ") + table + " WHERE rule_name = ?");
    drop.bind(rule);
    co_await tx.execute(std::move(drop));
  }
  co_await tx.commit();
}

awaitable<void> SqlTopologyStore::delete_device_topology(Uuid device) {
  auto tx = co_await db_.begin();
  db::Statement keys("DELETE FROM topology_device_keys WHERE device_id = ?");
  keys.bind(device);
  co_await tx.execute(std::move(keys));
  db::Statement claims("DELETE FROM topology_claims WHERE claimer_device_id = ?");
  claims.bind(device);
  co_await tx.execute(std::move(claims));
  db::Statement overrides("DELETE FROM topology_hierarchy_overrides WHERE device_a = ? OR device_b = ?");
  overrides.bind(device).bind(device);
  co_await tx.execute(std::move(overrides));
  co_await tx.commit();
}

}  // namespace corvantis::topology
