// The metric history clean-up: every period it rebuilds, from the stored profiles, how long
// each metric's history is kept, and prunes each metric's expired runs on every device.
//
// The loop is one coroutine started once; it shares the stores with the rest of the process
// and keeps nothing between cycles. Like the other retention loops it sleeps first (nothing
// goes during the first period), re-reads its period every cycle and ends only on its stop
// token; time and sleeping come from a `journal::LoopClock` so tests drive cycles directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/settings_store.hpp"
#include "devices/metric_store.hpp"
#include "journal/retention.hpp"
#include "profiles/store.hpp"

namespace corvantis::polling {

inline constexpr std::string_view kMetricHistoryCleanupTarget = "corvantis_agent::metric_history_cleanup";

// How long one metric's history is kept, and which runs survive the cut.
struct HistoryRetention {
  std::uint64_t retention_secs = 0;
  bool keep_last_success = true;
  bool keep_last_attempt = true;
  friend bool operator==(const HistoryRetention&, const HistoryRetention&) = default;
};

// Metric name to its retention, over the polled metrics of `profiles` walked in the given
// order: a metric with a history retention puts it under its name (replacing what an earlier
// profile put there); one without (the bare OID form included) removes the name, so a metric
// that any later profile keeps forever is never pruned.
std::map<std::string, HistoryRetention> metric_history_retention(const std::vector<profiles::ProfileFile>& profiles);

// One cycle: sleep the period, list the profiles (a failure skips the cycle with a WARN), then
// prune each metric of the map in name order; one metric's failure does not stop the others.
// Answers false when stopped during the sleep.
boost::asio::awaitable<bool> metric_history_cleanup_cycle(config_store::SettingsStore& settings,
                                                          profiles::ProfileStore& profiles,
                                                          devices::MetricStore& metrics, journal::LoopClock& clock,
                                                          std::stop_token stop);

// Cycles until `stop` is requested; nothing a cycle meets ends the loop.
boost::asio::awaitable<void> run_metric_history_cleanup(config_store::SettingsStoreHandle settings,
                                                        profiles::ProfileStoreHandle profiles,
                                                        devices::MetricStoreHandle metrics,
                                                        std::shared_ptr<journal::LoopClock> clock,
                                                        std::stop_token stop = {});

}  // namespace corvantis::polling
