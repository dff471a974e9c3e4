// The topology store: per topology rule, what each device last reported about itself (its key
// and rank) and its neighbours (the keys it claims), plus the operators' fixed upstream ends
// of device pairs. Edges are not stored: every read derives them from the three tables, which
// are read and written only through their row models (entities/topology_*.hpp); a row that
// cannot be read fails the whole read with the row model's error.
//
// One store is built at start-up over the database of the `topology` domain and shared by the
// recompute workers, the HTTP handlers, the device store (device deletion) and the group-alert
// correlation. It holds no lock and no cache: each call uses a pooled connection, and each
// multi-statement write is one transaction. A database failure is thrown as the access layer
// raised it, with nothing added and no retry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "topology/edges.hpp"

namespace corvantis::topology {

template <class T>
using awaitable = db::awaitable<T>;

inline constexpr std::string_view kUpstreamNotInEdge = "upstream_device_id must be one of the two devices in the edge";

// One edge seen from one of its devices.
struct TopologyClaimView {
  Uuid neighbor_device_id{};
  bool confirmed = false;
  std::optional<Uuid> upstream_device_id;
  bool direction_overridden = false;
  friend bool operator==(const TopologyClaimView&, const TopologyClaimView&) = default;
};

class TopologyStore {
 public:
  virtual ~TopologyStore() = default;
  // Replaces what the device reported under the rule, in one transaction with one time: no
  // key deletes its key row and every claim; a key (the empty text included) is written with
  // its rank and the claims replace the old ones. A claim list naming a key twice is refused
  // by the table's key, and nothing changes.
  virtual awaitable<void> record_device_topology(std::string rule, Uuid device, std::optional<std::string> key,
                                                 std::vector<std::string> claims, std::optional<double> rank) = 0;
  // The edges the device is in, as seen from it, in edge order.
  virtual awaitable<std::vector<TopologyClaimView>> neighbors(std::string rule, Uuid device) = 0;
  // Every edge of the rule, in (device_a, device_b) order.
  virtual awaitable<std::vector<TopologyEdge>> edges(std::string rule) = 0;
  // Fixes the upstream of the pair (given in either order); the pair need not be an edge yet.
  // An upstream that is neither device is refused with kUpstreamNotInEdge before any statement.
  virtual awaitable<void> set_hierarchy_override(std::string rule, Uuid a, Uuid b, Uuid upstream) = 0;
  // Succeeds also when the pair has no override.
  virtual awaitable<void> clear_hierarchy_override(std::string rule, Uuid a, Uuid b) = 0;
  // Keys, claims and overrides of the rule.
  virtual awaitable<void> delete_rule_topology(std::string rule) = 0;
  // The device's keys, claims and overrides under every rule; other devices' claims of its
  // keys stay.
  virtual awaitable<void> delete_device_topology(Uuid device) = 0;
};

using TopologyStoreHandle = std::shared_ptr<TopologyStore>;

class SqlTopologyStore final : public TopologyStore {
 public:
  explicit SqlTopologyStore(db::Database db) : db_(std::move(db)) {}
  static std::shared_ptr<SqlTopologyStore> create(db::Database db) {
    return std::make_shared<SqlTopologyStore>(std::move(db));
  }

  awaitable<void> record_device_topology(std::string rule, Uuid device, std::optional<std::string> key,
                                         std::vector<std::string> claims, std::optional<double> rank) override;
  awaitable<std::vector<TopologyClaimView>> neighbors(std::string rule, Uuid device) override;
  awaitable<std::vector<TopologyEdge>> edges(std::string rule) override;
  awaitable<void> set_hierarchy_override(std::string rule, Uuid a, Uuid b, Uuid upstream) override;
  awaitable<void> clear_hierarchy_override(std::string rule, Uuid a, Uuid b) override;
  awaitable<void> delete_rule_topology(std::string rule) override;
  awaitable<void> delete_device_topology(Uuid device) override;

 private:
  db::Database db_;
};

// The rule's three tables read (no transaction; on a database server each on a pooled
// connection of its own, at the same time) and turned into edges.
awaitable<std::vector<TopologyEdge>> load_topology(db::Database db, std::string rule);

}  // namespace corvantis::topology
