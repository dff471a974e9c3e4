// The topology rule store: the operators' rules in `topology_rules` that tell the topology
// derivation how to key devices, find the neighbours they claim and rank them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "entities/row_store.hpp"
#include "entities/topology_rules.hpp"

namespace corvantis::config_store {

struct TopologyRule {
  db::Uuid id{};
  // Unique among topology rules; the neighbour, edge and hierarchy requests address a rule by it.
  std::string name;
  bool enabled = true;
  std::string my_key_expression;
  std::optional<std::string> claimed_neighbors_expression;
  std::optional<std::string> rank_expression;
  // Metrics whose polling asks for a recompute; absent and empty are different answers.
  std::optional<std::vector<std::string>> watched_metrics;

  friend bool operator==(const TopologyRule&, const TopologyRule&) = default;
};

// Turns one row into a rule. A `watched_metrics` that is not a JSON array of strings throws
// Error with the JSON reader's message ("invalid type: map, expected a sequence", ...).
TopologyRule topology_rule_from_row(const entities::topology_rules::Record& row);

// Every operation is one statement (save on MySQL excepted: see entities::upsert); a database
// failure is thrown as the access layer raised it, with no context added. Lists come back in
// the database's order and fail whole on the first row that cannot be read. No cache, no logs.
class TopologyRuleStore {
 public:
  virtual ~TopologyRuleStore() = default;
  // Disabled rules included.
  virtual db::awaitable<std::vector<TopologyRule>> list() = 0;
  // The answer of `list`, shared and immutable: a caching store hands out its kept answer
  // without copying it.
  virtual db::awaitable<std::shared_ptr<const std::vector<TopologyRule>>> list_shared();
  virtual db::awaitable<std::optional<TopologyRule>> get(db::Uuid id) = 0;
  // Inserts, or replaces every field of the row with the rule's id (an absent optional field
  // clears the stored one) and its updated_at; created_at keeps the first save's time. A name
  // that another rule holds is refused with the database's unique-constraint error and
  // nothing changes.
  virtual db::awaitable<void> save(TopologyRule rule) = 0;
  // Succeeds whether or not the row existed.
  virtual db::awaitable<void> remove(db::Uuid id) = 0;
};

using TopologyRuleStoreHandle = std::shared_ptr<TopologyRuleStore>;

// Built over the database of the `topology` domain.
class SqlTopologyRuleStore final : public TopologyRuleStore {
 public:
  explicit SqlTopologyRuleStore(db::Database db) : rows_(std::move(db)) {}
  static std::shared_ptr<SqlTopologyRuleStore> create(db::Database db) {
    return std::make_shared<SqlTopologyRuleStore>(std::move(db));
  }

  db::awaitable<std::vector<TopologyRule>> list() override;
  db::awaitable<std::optional<TopologyRule>> get(db::Uuid id) override;
  db::awaitable<void> save(TopologyRule rule) override;
  db::awaitable<void> remove(db::Uuid id) override;

 private:
  entities::SqlRowStore<entities::topology_rules::Entity> rows_;
};

}  // namespace corvantis::config_store
