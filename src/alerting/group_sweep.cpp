/*
 * Recomputes the cause of every active alert and writes back only the differences. A tick goes
 * through fixed stages: list the alerts, rebuild and install the snapshot, compute the changes,
 * then write them in concurrent tasks and wait for all of them. If the listing or the refresh
 * fails, the tick ends before anything is written. The loop reads its period, sleeps and ticks, so
 * the first tick comes one period after the start.
 */
#include "alerting/group_sweep.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/attempt.hpp"
#include "core/task_group.hpp"
#include "logging/log.hpp"

namespace corvantis::alerting {

namespace {

using logging::field;

// Owns a copy of the alert, because it is moved into a task of its own. An empty wanted means the
// alert is to be released.
struct Change {
  Alert listed;  // as listed at the start of the tick
  std::optional<Uuid> wanted;
};

// Writes one change; a release of a still-active alert is then announced as "activated",
// with the record as listed (it still names its old cause). The write's failure is returned;
// anything else that goes wrong is thrown.
awaitable<std::optional<Error>> persist_change(const SweepContext& c, Change change) {
  // The write comes before the announcement, so an alert whose release could not be stored is not
  // announced; it still differs at the next tick and is tried again.
  auto set = co_await attempt(c.alerts->set_suppressed_by(change.listed.id, change.wanted));
  if (!set) co_return std::move(set.error());
  // Moving from one cause to another is no release: the alert stays suppressed and nothing is
  // sent.
  const bool release = change.listed.suppressed_by_alert_id && !change.wanted;
  if (!release || change.listed.state != alerts::AlertState::Active || !c.fan_out) co_return std::nullopt;

  std::optional<std::string> profile;
  if (c.devices) {
    std::optional<devices::Device> device;
    try {
      device = co_await c.devices->get(change.listed.device_id);
    } catch (...) {
      // Without its device the alert is still announced, as one without a profile.
    }
    if (device) profile = device->profile;
  }
  Notification n;
  n.alert = std::move(change.listed);
  n.trigger = NotificationTrigger::Activated;
  n.profile = std::move(profile);
  n.now = c.clock ? c.clock->now() : std::chrono::system_clock::now();
  co_await c.fan_out(std::move(n));
  co_return std::nullopt;
}

}  // namespace

awaitable<std::uint64_t> group_alert_sweep_tick(const SweepContext& c) {
  auto listed = co_await attempt(list_active_alerts(*c.alerts, std::nullopt));
  if (!listed) {
    CORVANTIS_LOG_WARN(kGroupAlertTarget, "group-alert sweep: failed to list active alerts, skipping this tick",
                       field("error", listed.error()));
    co_return 0;
  }
  const std::vector<Alert>& active = *listed;
  auto fresh = co_await attempt(c.correlator->refresh());
  if (!fresh) {
    CORVANTIS_LOG_WARN(kGroupAlertTarget, "group-alert sweep: failed to refresh correlation snapshot, skipping this tick",
                       field("error", fresh.error()));
    co_return 0;
  }
  c.correlator->replace_snapshot(std::move(*fresh));
  // Taken once, so all alerts of the tick are judged by the same rules and edges even if an
  // activation installs a newer snapshot meanwhile.
  const auto snap = c.correlator->snapshot();

  AlertsByDevice by_device;
  // Alerts that are themselves suppressed are entered too, as possible causes.
  for (const auto& a : active) by_device[a.device_id].push_back(a);

  std::vector<Change> changes;
  // Gives devices without an upstream an empty list to refer to. They are not skipped, because an
  // alert suppressed through an edge that has since gone must still be released.
  static const std::vector<Uuid> kNone;
  for (const auto& e : active) {
    const auto entry = snap->upstream_index.find(e.device_id);
    const auto& upstream = entry == snap->upstream_index.end() ? kNone : entry->second;
    auto wanted = find_upstream_cause(e, upstream, by_device, snap->rules, c.correlator->engine(),
                                      c.correlator->time_resolution());
    if (wanted != e.suppressed_by_alert_id) changes.push_back(Change{e, wanted});
  }
  if (changes.empty()) co_return 0;

  std::mutex mutex;
  std::uint64_t updated = 0;
  TaskGroup tasks(co_await boost::asio::this_coro::executor);
  for (auto& change : changes) {
    // The lambda captures nothing: its arguments live in the coroutine frame, whereas captures
    // would die with the temporary lambda. The references stay valid because the tasks are joined
    // before this function returns.
    tasks.spawn([](const SweepContext& c, Change change, std::mutex& mutex, std::uint64_t& updated) -> awaitable<void> {
      // Taken before the change is moved away, for the log line below.
      const std::string id = boost::uuids::to_string(change.listed.id);
      const auto written = co_await attempt(persist_change(c, std::move(change)));
      // Two levels of failure: the outer one is an exception, the inner one an error returned by
      // the suppression write.
      if (!written) {
        CORVANTIS_LOG_WARN(kGroupAlertTarget, "group-alert sweep: a persist task panicked", field("error", written.error()));
      } else if (*written) {
        CORVANTIS_LOG_WARN(kGroupAlertTarget, "group-alert sweep: failed to persist a suppression change",
                           field("error", **written), field("alert_id", id));
      } else {
        std::lock_guard lock(mutex);
        ++updated;
      }
    }(c, std::move(change), mutex, updated));
  }
  // After the join no task is left to touch the counter, so it is read without the lock.
  co_await tasks.join();
  if (updated > 0) CORVANTIS_LOG_INFO(kGroupAlertTarget, "group-alert sweep: tick complete", field("updated", updated));
  co_return updated;
}

awaitable<void> run_group_alert_sweep(SweepContext c, std::stop_token stop) {
  for (;;) {
    // Set anew in each round, so a failed read gives 30 s and not the last period read.
    std::uint64_t secs = 30;
    try {
      secs = (co_await c.settings->poll_intervals()).group_alert_sweep_secs;
    } catch (...) {
      // The default period stands when the settings cannot be read.
    }
    if (!co_await c.clock->sleep(journal::loop_period(secs), stop)) co_return;
    co_await group_alert_sweep_tick(c);
  }
}

}  // namespace corvantis::alerting
