/*
 * Turns the history retentions that profiles declare into deletions of old metric runs, cycle
 * after cycle until stopped. A cycle merges the listed profiles into one map of metric name to
 * retention, turns each retention into a cutoff on the clock and hands it to the metric store,
 * which does the deleting. A failed prune costs one metric its turn, a failed listing costs one
 * cycle, and the outer loop logs whatever else a cycle throws. The cycle's answer steers that
 * loop: true for another cycle, false for the end.
 */
#include "polling/history_cleanup.hpp"

#include <optional>
#include <variant>

#include "core/attempt.hpp"
#include "core/error.hpp"
#include "logging/log.hpp"

namespace corvantis::polling {

namespace {

using logging::field;

// The retention a metric declares, none for the bare OID form or an unset retention.
std::optional<HistoryRetention> declared_retention(const profiles::MetricSpec& spec) {
  return std::visit(
      [](const auto& s) -> std::optional<HistoryRetention> {
        // The bare OID form is a plain string without retention members, so this must stay a
        // compile-time branch: with an ordinary `if` the other branch would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::string>) {
          return std::nullopt;
        } else {
          // Tests presence, not the value: a retention of 0 counts as declared and puts the cutoff
          // at the present moment.
          if (!s.history_retention_secs) return std::nullopt;
          return HistoryRetention{*s.history_retention_secs, s.history_keep_last_success, s.history_keep_last_attempt};
        }
      },
      spec);
}

boost::asio::awaitable<void> prune_one(devices::MetricStore& metrics, const std::string& name, const HistoryRetention& retention,
                          journal::Timestamp now) {
  // A retention reaching past the clock's range keeps everything.
  const auto cutoff = journal::retention_cutoff(now, retention.retention_secs);
  if (!cutoff) co_return;
  // The store takes the attempt flag before the success flag, the reverse of `HistoryRetention`;
  // both are bools, so a swap would still compile.
  const auto deleted = co_await attempt(
      metrics.prune_history(name, *cutoff, retention.keep_last_attempt, retention.keep_last_success));
  if (!deleted) {
    CORVANTIS_LOG_WARN(kMetricHistoryCleanupTarget, "metric history cleanup: prune failed", field("metric", name),
                       field("error", deleted.error().message()));
  } else if (*deleted > 0) {
    CORVANTIS_LOG_INFO(kMetricHistoryCleanupTarget, "metric history cleanup: pruned expired history rows",
                       field("metric", name), field("deleted", *deleted),
                       field("retention_secs", retention.retention_secs));
  }
}

}  // namespace

std::map<std::string, HistoryRetention> metric_history_retention(const std::vector<profiles::ProfileFile>& profiles) {
  std::map<std::string, HistoryRetention> out;
  for (const auto& profile : profiles) {
    for (const auto& [name, spec] : profile.metrics.poll) {
      if (auto retention = declared_retention(spec))
        out.insert_or_assign(name, *retention);
      else
        out.erase(name);
    }
  }
  return out;
}

boost::asio::awaitable<bool> metric_history_cleanup_cycle(config_store::SettingsStore& settings, profiles::ProfileStore& profiles,
                                             devices::MetricStore& metrics, journal::LoopClock& clock,
                                             std::stop_token stop) {
  const auto intervals = co_await settings.poll_intervals();
  const auto period = journal::loop_period(intervals.metric_history_cleanup_secs);
  const bool slept = co_await clock.sleep(period, stop);
  if (!slept) co_return false;

  const auto listed = co_await attempt(profiles.list());
  if (!listed) {
    CORVANTIS_LOG_WARN(kMetricHistoryCleanupTarget,
                       "metric history cleanup: failed to load profiles \xE2\x80\x94 skipping this tick",
                       field("error", listed.error().message()));
    co_return true;
  }
  const auto retention = metric_history_retention(*listed);
  for (const auto& [name, kept] : retention) {
    // Checked between metrics, so a stop lets the prune in progress finish and leaves the
    // remaining metrics alone.
    if (stop.stop_requested()) co_return false;
    // The clock is read anew for each metric, so a slow prune does not age the next one's cutoff.
    co_await prune_one(metrics, name, kept, clock.now());
  }
  co_return true;
}

// The handles are taken by value, so the coroutine holds them for as long as it loops while each
// cycle borrows plain references.
boost::asio::awaitable<void> run_metric_history_cleanup(config_store::SettingsStoreHandle settings,
                                           profiles::ProfileStoreHandle profiles, devices::MetricStoreHandle metrics,
                                           std::shared_ptr<journal::LoopClock> clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A cycle logs its own failures; this guards against anything else so the loop outlives
    // every cycle.
    const auto go_on = co_await attempt(metric_history_cleanup_cycle(*settings, *profiles, *metrics, *clock, stop));
    if (!go_on) {
      CORVANTIS_LOG_WARN(kMetricHistoryCleanupTarget, "metric history cleanup: prune failed",
                         field("error", go_on.error().message()));
    } else if (!*go_on) {
      co_return;
    }
  }
}

}  // namespace corvantis::polling
