// Group-alert correlation: whether an alert (the effect) is explained by an active alert on a
// device directly upstream of its device (the cause), as the operators' group-alert rules and
// the topology edges say. A suppressed alert names its cause in `suppressed_by_alert_id`, and
// its notifications are held.
//
// One correlator lives for the whole process, shared by every `alert_eval` worker (through
// the transition, once per new non-flapping activation) and by the group-alert sweep. Its
// only state is the snapshot (enabled rules and the upstream index), kept behind a
// readers-writer lock held only to copy the handle out or to swap in a new one: never across
// a store read, a sleep or an expression evaluation. Snapshots are immutable and shared, so a
// copy never changes when a newer one is stored. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid_hash.hpp>

#include "alerting/transition.hpp"
#include "config_store/group_alert_rules.hpp"
#include "config_store/topology_rules.hpp"
#include "dsl/engines.hpp"
#include "topology/store.hpp"

namespace corvantis::alerting {

inline constexpr std::string_view kGroupAlertTarget = "corvantis_agent::group_alert";

using UpstreamIndex = std::unordered_map<Uuid, std::vector<Uuid>, boost::hash<Uuid>>;
using AlertsByDevice = std::unordered_map<Uuid, std::vector<Alert>, boost::hash<Uuid>>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct CorrelationSnapshot {
  std::vector<config_store::GroupAlertRule> rules;  // enabled ones, in store order
  // When the snapshot was stored; none in the initial one.
  std::optional<std::chrono::steady_clock::time_point> built_at;
  // Device → its distinct upstream devices, in order of first appearance.
  UpstreamIndex upstream_index;
};

// Every active alert, of one device or of all, in pages of 1000. A page that comes back
// empty or short before the reported total ends the listing with what was fetched (logged).
awaitable<std::vector<Alert>> list_active_alerts(alerts::AlertStore& store, std::optional<Uuid> device_id);

// The cause of `effect` among the alerts of its upstream devices: a candidate is first seen
// no later than the effect (ties by id, byte order), and qualifies when some rule's cause
// expression holds for it and then that rule's effect expression holds for the effect (any
// failure counts as false). The earliest qualifying candidate wins, then the smallest id.
// Times are compared at `resolution`, the precision the alert store keeps, so a record still
// in memory and one read back agree.
std::optional<Uuid> find_upstream_cause(const Alert& effect, const std::vector<Uuid>& upstream,
                                        const AlertsByDevice& alerts_by_device,
                                        const std::vector<config_store::GroupAlertRule>& rules,
                                        const dsl::ScriptEngine& engine,
                                        std::chrono::nanoseconds resolution = std::chrono::microseconds(1));

// The upstream index of edge lists, walked in order: an edge without an upstream adds nothing.
UpstreamIndex build_upstream_index(const std::vector<std::vector<topology::TopologyEdge>>& edge_lists);

struct CorrelatorOptions {
  std::chrono::seconds snapshot_max_age{60};
  int attempts = 6;
  std::chrono::milliseconds attempt_gap{20};
  MonotonicClock clock;  // none: std::chrono::steady_clock
};

class SnapshotCorrelator final : public GroupAlertCorrelator {
 public:
  SnapshotCorrelator(config_store::TopologyRuleStoreHandle topology_rules, topology::TopologyStoreHandle topology,
                     config_store::GroupAlertRuleStoreHandle group_rules, alerts::AlertStoreHandle alerts,
                     CorrelatorOptions options = {});

  std::shared_ptr<const CorrelationSnapshot> snapshot() const;
  // Stores the rules and index of `snapshot`, stamped with the current monotonic time.
  void replace_snapshot(CorrelationSnapshot snapshot);
  // A new snapshot from the stores (no lock held while reading); a failing rule list is
  // thrown, a topology rule whose edges cannot be read is skipped with a warning.
  awaitable<CorrelationSnapshot> refresh();

  // Suppressed (the cause written into the alert), not suppressed, or a thrown error.
  awaitable<Result> correlate_activation(Alert alert) override;

  const dsl::ScriptEngine& engine() const noexcept { return *engine_; }
  // The alert store's precision of times (whole seconds on MySQL/MariaDB).
  std::chrono::nanoseconds time_resolution() const noexcept { return alerts_->time_resolution(); }
  alerts::AlertStore& alert_store() const noexcept { return *alerts_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  config_store::TopologyRuleStoreHandle topology_rules_;
  topology::TopologyStoreHandle topology_;
  config_store::GroupAlertRuleStoreHandle group_rules_;
  alerts::AlertStoreHandle alerts_;
  CorrelatorOptions options_;
  dsl::EngineHandle engine_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const CorrelationSnapshot> current_;
};

}  // namespace corvantis::alerting
