/*
 * Decides whether a new alert is a consequence of one on an upstream device. An activation takes
 * the current snapshot of rules and upstream devices, rebuilding it from the stores when it is too
 * old. It then lists the active alerts of each upstream device and searches them for the earliest
 * one that a rule links to the new alert, retrying a few times because the cause may be stored
 * late. A cause that is found is written to the alert before suppression is reported.
 */
#include "alerting/group_correlation.hpp"

#include <cstring>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/attempt.hpp"
#include "dsl/evaluators.hpp"
#include "logging/log.hpp"

namespace corvantis::alerting {

namespace {

using logging::field;

constexpr std::int64_t kPageSize = 1000;

// The time at the store's precision, rounded toward the past as the store does.
std::int64_t at_resolution(TimePoint t, std::chrono::nanoseconds resolution) {
  // Integer division truncates toward zero, so a negative remainder needs one step down. At a
  // resolution of 1000 ns, 1500 becomes 1, while -1500 gives -1 with remainder -500 and becomes
  // -2. The lower bound of 1 on the resolution avoids a division by zero.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto r = std::max<std::int64_t>(resolution.count(), 1);
  auto q = ns / r;
  if (ns % r < 0) --q;
  return q;
}

// The sign of the result orders ids by unsigned bytes, first byte first, and zero means they are
// equal.
int compare_ids(const Uuid& a, const Uuid& b) { return std::memcmp(a.data, b.data, 16); }

// (time, id) of `a` before (time, id) of `b`.
bool earlier(std::int64_t ta, const Uuid& a, std::int64_t tb, const Uuid& b) {
  return ta != tb ? ta < tb : compare_ids(a, b) < 0;
}

// Evaluates one side of a rule against an alert. Missing facts are passed as a null pointer, and
// the level as its stored text. Any result other than true means that the rule does not hold.
bool holds(const dsl::ScriptEngine& engine, const std::string& expression, const Alert& alert) {
  const json::Value* facts = alert.facts ? &*alert.facts : nullptr;
  return dsl::eval_group_alert_expression(engine, expression, alert.name, alerts::as_stored_text(alert.level), facts) ==
         true;
}

}  // namespace

awaitable<std::vector<Alert>> list_active_alerts(alerts::AlertStore& store, std::optional<Uuid> device_id) {
  std::vector<Alert> out;
  std::uint64_t fetched = 0;
  for (;;) {
    // Built anew for each page, because the query is moved into the call.
    alerts::AlertQuery q;
    q.state = alerts::AlertState::Active;
    q.device_id = device_id;
    q.limit = kPageSize;
    q.offset = static_cast<std::int64_t>(fetched);
    auto page = co_await store.query_alerts(std::move(q));
    const std::size_t received = page.items.size();
    fetched += received;
    for (auto& a : page.items) out.push_back(std::move(a));
    // Tested before the short-page checks so that a complete listing ends without a warning: a
    // total of 0 stops at the first empty page, and a total of 1200 stops after pages of 1000 and
    // 200.
    if (fetched >= page.total) break;
    if (received == 0) {
      // The listing of every device has no device filter to report.
      logging::Rendered device{device_id ? boost::uuids::to_string(*device_id) : std::string("None")};
      CORVANTIS_LOG_WARN(kGroupAlertTarget,
                         "group-alert pagination: store returned an empty page before total was reached; "
                         "correlation may be incomplete",
                         field("device_id", device), field("total", page.total), field("fetched", fetched));
      break;
    }
    // The next offset is the number of alerts received so far, and paging goes on only after a
    // full page. With a total of 2500 and a first page of 400, the listing stops at 400 alerts.
    if (received < static_cast<std::size_t>(kPageSize)) {
      CORVANTIS_LOG_WARN(kGroupAlertTarget,
                         "group-alert pagination: store returned a short page before total was reached; "
                         "correlation may be incomplete",
                         field("total", page.total), field("fetched", fetched));
      break;
    }
  }
  co_return out;
}

std::optional<Uuid> find_upstream_cause(const Alert& effect, const std::vector<Uuid>& upstream,
                                        const AlertsByDevice& alerts_by_device,
                                        const std::vector<config_store::GroupAlertRule>& rules,
                                        const dsl::ScriptEngine& engine, std::chrono::nanoseconds resolution) {
  if (rules.empty() || upstream.empty()) return std::nullopt;
  const std::int64_t effect_time = at_resolution(effect.first_seen, resolution);
  // The effect side of a rule does not depend on the candidate: judged once, when first asked.
  std::vector<std::optional<bool>> effect_holds(rules.size());

  std::optional<std::pair<std::int64_t, Uuid>> best;
  for (const auto& device : upstream) {
    const auto listed = alerts_by_device.find(device);
    if (listed == alerts_by_device.end()) continue;
    for (const auto& c : listed->second) {
      const std::int64_t t = at_resolution(c.first_seen, resolution);
      // With an effect at time 5 and id 2, a candidate at time 5 with id 1 is kept, while one with
      // id 3 or at time 6 is skipped.
      if (earlier(effect_time, effect.id, t, c.id)) continue;  // after the effect
      // A candidate no earlier than the best so far is dropped here, before the costlier
      // expression evaluation.
      if (best && !earlier(t, c.id, best->first, best->second)) continue;  // cannot win
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!holds(engine, rules[i].cause_expression, c)) continue;
        if (!effect_holds[i]) effect_holds[i] = holds(engine, rules[i].effect_expression, effect);
        if (*effect_holds[i]) {
          // One matching rule is enough. The break leaves only the rule loop, because a later
          // candidate may still be earlier in time and replace this one.
          best = std::pair(t, c.id);
          break;
        }
      }
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

// For an edge between A and B with A upstream, A is added to the list of B. The same pair may come
// from several topology rules, so an upstream device already in the list is not added again.
UpstreamIndex build_upstream_index(const std::vector<std::vector<topology::TopologyEdge>>& edge_lists) {
  UpstreamIndex index;
  for (const auto& edges : edge_lists) {
    for (const auto& e : edges) {
      if (!e.upstream_device_id) continue;
      const Uuid& up = *e.upstream_device_id;
      const Uuid& down = up == e.device_a ? e.device_b : e.device_a;
      auto& list = index[down];
      if (std::find(list.begin(), list.end(), up) == list.end()) list.push_back(up);
    }
  }
  return index;
}

// Starts with an empty snapshot that has no build time, so the first activation refreshes unless
// replace_snapshot has been called before.
SnapshotCorrelator::SnapshotCorrelator(config_store::TopologyRuleStoreHandle topology_rules,
                                       topology::TopologyStoreHandle topology,
                                       config_store::GroupAlertRuleStoreHandle group_rules,
                                       alerts::AlertStoreHandle alerts, CorrelatorOptions options)
    : topology_rules_(std::move(topology_rules)),
      topology_(std::move(topology)),
      group_rules_(std::move(group_rules)),
      alerts_(std::move(alerts)),
      options_(std::move(options)),
      engine_(dsl::build_group_alert_engine()),
      current_(std::make_shared<const CorrelationSnapshot>()) {}

std::chrono::steady_clock::time_point SnapshotCorrelator::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::shared_ptr<const CorrelationSnapshot> SnapshotCorrelator::snapshot() const {
  std::shared_lock lock(mutex_);
  return current_;
}

// Overwrites any build time the caller set, so age counts from storing and not from the start of
// the reads. The new object is allocated before the lock is taken, which leaves just the pointer
// swap under it.
void SnapshotCorrelator::replace_snapshot(CorrelationSnapshot snapshot) {
  snapshot.built_at = now();
  auto fresh = std::make_shared<const CorrelationSnapshot>(std::move(snapshot));
  std::unique_lock lock(mutex_);
  current_ = std::move(fresh);
}

// Returns the snapshot without storing it; the caller passes it to replace_snapshot to put it into
// use.
awaitable<CorrelationSnapshot> SnapshotCorrelator::refresh() {
  auto topology_rules = co_await topology_rules_->list();
  std::vector<std::vector<topology::TopologyEdge>> edge_lists;
  for (const auto& rule : topology_rules) {
    if (!rule.enabled) continue;
    // Caught per rule, so that one unreadable edge set costs its own edges and not the whole
    // refresh.
    auto edges = co_await attempt(topology_->edges(rule.name));
    if (edges) {
      edge_lists.push_back(std::move(*edges));
    } else {
      CORVANTIS_LOG_WARN(kGroupAlertTarget,
                         "group correlation: failed to load resolved edges for a topology rule, skipping it",
                         field("error", edges.error()), field("rule", rule.name));
    }
  }
  auto group_rules = co_await group_rules_->list();
  CorrelationSnapshot out;
  for (auto& r : group_rules)
    if (r.enabled) out.rules.push_back(std::move(r));
  out.upstream_index = build_upstream_index(edge_lists);
  co_return out;
}

awaitable<GroupAlertCorrelator::Result> SnapshotCorrelator::correlate_activation(Alert alert) {
  auto snap = snapshot();
  // The limit itself counts as too old: with the default of 60 seconds, a snapshot aged 59 is used
  // and one aged 60 is rebuilt. Nothing serialises refreshes, so concurrent activations may each
  // run one, and the last to be stored stays.
  if (!snap->built_at || now() - *snap->built_at >= options_.snapshot_max_age) {
    auto fresh = co_await attempt(refresh());
    if (fresh) {
      replace_snapshot(std::move(*fresh));
      snap = snapshot();
    } else {
      CORVANTIS_LOG_WARN(kGroupAlertTarget,
                         "group correlation: on-demand snapshot refresh failed — disabling suppression for this "
                         "activation",
                         field("error", fresh.error()));
      // This empty snapshot is local to the call. The old one stays in current_ with its old build
      // time, so the next activation tries to refresh again.
      snap = std::make_shared<const CorrelationSnapshot>();
    }
  }

  const auto entry = snap->upstream_index.find(alert.device_id);
  // Returns before any alert is read when the device has no upstream or there are no rules.
  if (entry == snap->upstream_index.end() || entry->second.empty() || snap->rules.empty())
    co_return Result::NotSuppressed;
  const std::vector<Uuid>& upstream = entry->second;

  std::optional<Uuid> cause;
  // The defaults allow 6 searches with 5 pauses of 20 ms between them, so an activation without a
  // cause waits at least 100 ms. With zero attempts the loop is skipped and nothing is suppressed.
  for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
    AlertsByDevice listed;
    // Listed again on every attempt, since a cause stored meanwhile is what the retry waits for.
    // All upstream devices are listed before the search, because the earliest cause among them
    // wins.
    for (const auto& device : upstream) listed[device] = co_await list_active_alerts(*alerts_, device);
    cause = find_upstream_cause(alert, upstream, listed, snap->rules, *engine_, time_resolution());
    if (cause || attempt == options_.attempts) break;
    // A cause raised by the same outage may still be on its way to the store.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, options_.attempt_gap);
    // Suspends this coroutine without blocking its thread, so other work on the executor goes on.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (!cause) co_return Result::NotSuppressed;

  // If this write throws, the error leaves the function and Suppressed is not returned, so no
  // suppression is reported without a stored cause.
  co_await alerts_->set_suppressed_by(alert.id, *cause);
  CORVANTIS_LOG_INFO(kGroupAlertTarget,
                     "reactive group correlation: activation suppressed by an upstream cause — notification dispatch "
                     "held",
                     field("ip", alert.device_ip), field("alert", alert.name),
                     field("effect_alert_id", boost::uuids::to_string(alert.id)),
                     field("root_id", boost::uuids::to_string(*cause)));
  co_return Result::Suppressed;
}

}  // namespace corvantis::alerting
