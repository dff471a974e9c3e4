// Test-only stand-ins for the stores group correlation reads: rule lists and edges held in
// memory, with failures on demand, and the SQL alert store with chosen writes refused.
#pragma once

#include <map>
#include <set>

#include "alerting/group_correlation.hpp"

namespace corvantis::alerting::testing {

// Only list() does real work. Saving and removing are accepted and ignored, so a test changes the
// public vector directly, and the next list() returns a copy of it.
class MemoryTopologyRules final : public config_store::TopologyRuleStore {
 public:
  std::vector<config_store::TopologyRule> rules;
  bool fail = false;
  db::awaitable<std::vector<config_store::TopologyRule>> list() override {
    // Thrown inside a coroutine, so the caller meets the error when it awaits the result, as with
    // a store that fails while reading.
    if (fail) throw Error("topology rules unreadable");
    co_return rules;
  }
  db::awaitable<std::optional<config_store::TopologyRule>> get(db::Uuid) override { co_return std::nullopt; }
  db::awaitable<void> save(config_store::TopologyRule) override { co_return; }
  db::awaitable<void> remove(db::Uuid) override { co_return; }
};

// Serves edges per topology rule and can fail for chosen rules while the others still load. The
// writing methods do nothing and neighbors() is always empty.
class MemoryTopology final : public topology::TopologyStore {
 public:
  // Keyed by the name of the topology rule, so the keys must match the names given to
  // topology_rule().
  std::map<std::string, std::vector<topology::TopologyEdge>> edges_by_rule;
  // Names of rules whose edges cannot be read, whether or not they have an entry above.
  std::set<std::string> failing;
  int edge_reads = 0;
  awaitable<void> record_device_topology(std::string, Uuid, std::optional<std::string>, std::vector<std::string>,
                                         std::optional<double>) override {
    co_return;
  }
  awaitable<std::vector<topology::TopologyClaimView>> neighbors(std::string, Uuid) override {
    co_return std::vector<topology::TopologyClaimView>();
  }
  awaitable<std::vector<topology::TopologyEdge>> edges(std::string rule) override {
    // Counted before the failure check, so a failed read counts as well.
    ++edge_reads;
    if (failing.contains(rule)) throw Error("edges of " + rule + " unreadable");
    // A rule without an entry yields an empty list; the lookup adds that empty entry to the map.
    co_return edges_by_rule[rule];
  }
  awaitable<void> set_hierarchy_override(std::string, Uuid, Uuid, Uuid) override { co_return; }
  awaitable<void> clear_hierarchy_override(std::string, Uuid, Uuid) override { co_return; }
  awaitable<void> delete_rule_topology(std::string) override { co_return; }
  awaitable<void> delete_device_topology(Uuid) override { co_return; }
};

// Works like the topology rule list above. Setting fail makes the whole snapshot refresh fail,
// unlike unreadable edges, which cost only the one rule.
class MemoryGroupRules final : public config_store::GroupAlertRuleStore {
 public:
  std::vector<config_store::GroupAlertRule> rules;
  bool fail = false;
  db::awaitable<std::vector<config_store::GroupAlertRule>> list() override {
    if (fail) throw Error("group-alert rules unreadable");
    co_return rules;
  }
  db::awaitable<std::optional<config_store::GroupAlertRule>> get(db::Uuid) override { co_return std::nullopt; }
  db::awaitable<void> save(config_store::GroupAlertRule) override { co_return; }
  db::awaitable<void> remove(db::Uuid) override { co_return; }
};

// The SQL store, refusing the suppression writes of chosen alerts and counting listings.
class SuppressionStore final : public alerts::AlertStore {
 public:
  // The inner store must not be null: the forwarding methods use it without a check. It stays
  // shared with the test, which can reach it directly and so avoid the refusals and the counter.
  explicit SuppressionStore(alerts::AlertStoreHandle inner) : inner_(std::move(inner)) {}
  // Ids of the alerts whose suppression cannot be written, neither set nor released. An id stays
  // refused until the test takes it out.
  std::set<Uuid> refuse;
  // Grows with each query_alerts() call, so a listing spread over several pages would count once
  // per page. Tests reset it by hand.
  int listings = 0;

  // Hands the inner store's awaitable straight on without being a coroutine itself; the other
  // plain forwards do the same.
  awaitable<void> upsert_alert(Alert a) override { return inner_->upsert_alert(std::move(a)); }
  // A coroutine, unlike the plain forwards, so the refusal surfaces when the write is awaited. The
  // inner store is not called then, and the stored cause stays as it was.
  awaitable<void> set_suppressed_by(Uuid id, std::optional<Uuid> by) override {
    if (refuse.contains(id)) throw Error("suppression write refused");
    co_await inner_->set_suppressed_by(id, by);
  }
  awaitable<void> acknowledge_alert(Uuid id, std::optional<std::string> by, std::optional<TimePoint> t) override {
    return inner_->acknowledge_alert(id, std::move(by), t);
  }
  awaitable<void> snooze_alert(Uuid id, std::optional<TimePoint> u, std::optional<std::string> by) override {
    return inner_->snooze_alert(id, u, std::move(by));
  }
  awaitable<std::optional<Alert>> find_recent_manual_close(Uuid d, std::string n, std::optional<std::string> r,
                                                           TimePoint s) override {
    return inner_->find_recent_manual_close(d, std::move(n), std::move(r), s);
  }
  awaitable<alerts::AlertPage> query_alerts(alerts::AlertQuery q) override {
    // Runs at the call itself, before the returned awaitable is awaited.
    ++listings;
    return inner_->query_alerts(std::move(q));
  }
  awaitable<std::optional<Alert>> get_alert(Uuid id) override { return inner_->get_alert(id); }
  awaitable<std::uint64_t> purge_cleared_alerts(TimePoint b) override { return inner_->purge_cleared_alerts(b); }
  awaitable<void> delete_alert(Uuid id) override { return inner_->delete_alert(id); }
  awaitable<alerts::AlertComment> add_alert_comment(Uuid id, std::string a, std::string t,
                                                    std::vector<alerts::NewAttachment> f) override {
    return inner_->add_alert_comment(id, std::move(a), std::move(t), std::move(f));
  }
  awaitable<std::vector<alerts::AlertComment>> list_alert_comments(Uuid id) override {
    return inner_->list_alert_comments(id);
  }
  awaitable<std::optional<alerts::AlertAttachmentFile>> get_comment_attachment(Uuid id) override {
    return inner_->get_comment_attachment(id);
  }
  awaitable<alerts::ActiveAlertCounts> devices_with_active_alerts(std::vector<Uuid> ids) override {
    return inner_->devices_with_active_alerts(std::move(ids));
  }
  awaitable<std::uint64_t> delete_device_alerts(Uuid id) override { return inner_->delete_device_alerts(id); }
  awaitable<bool> write_evaluated_alert(Alert a) override { return inner_->write_evaluated_alert(std::move(a)); }
  awaitable<bool> write_repeat(Alert a, std::uint32_t expected) override {
    return inner_->write_repeat(std::move(a), expected);
  }

 private:
  alerts::AlertStoreHandle inner_;
};

// The two devices may be given in either order, as ordered_pair() settles which one is device_a.
// The direction lies in upstream alone: it should name one of the two, or be empty for a link with
// no known upper side.
inline topology::TopologyEdge edge(Uuid a, Uuid b, std::optional<Uuid> upstream) {
  topology::TopologyEdge e;
  auto [low, high] = topology::ordered_pair(a, b);
  e.device_a = low;
  e.device_b = high;
  e.upstream_device_id = upstream;
  return e;
}

// Both expressions must hold for a suppression: the first is tested on the upstream alert, the
// second on the alert that may be suppressed. All rules made here share the name "g", so tests
// cannot tell them apart by name.
inline config_store::GroupAlertRule group_rule(std::string cause, std::string effect, bool enabled = true) {
  config_store::GroupAlertRule r;
  r.name = "g";
  r.enabled = enabled;
  r.cause_expression = std::move(cause);
  r.effect_expression = std::move(effect);
  return r;
}

// The name also selects the edges in MemoryTopology; other fields keep their defaults.
inline config_store::TopologyRule topology_rule(std::string name, bool enabled = true) {
  config_store::TopologyRule r;
  r.name = std::move(name);
  r.enabled = enabled;
  return r;
}

}  // namespace corvantis::alerting::testing
