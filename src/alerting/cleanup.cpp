/*
 * Describes the purge of old cleared alerts as data for the shared retention runner: which setting
 * gives the period, how to read the threshold, what to delete and what to log. Nothing runs here.
 */
#include "alerting/cleanup.hpp"

namespace corvantis::alerting {

journal::RetentionLoop alert_history_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                  alerts::AlertStoreHandle alerts) {
  journal::RetentionLoop loop;
  loop.target = std::string(kAlertHistoryCleanupTarget);
  // A pointer to member, so the runner itself picks the period out of a PollIntervalsConfig.
  loop.period_key = &bootstrap::PollIntervalsConfig::alert_cleanup_secs;
  loop.retention = [settings = std::move(settings)]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    co_return co_await settings->alert_retention();
  };
  loop.prune = [alerts = std::move(alerts)](journal::Timestamp cutoff) -> boost::asio::awaitable<std::uint64_t> {
    co_return co_await alerts->purge_cleared_alerts(cutoff);
  };
  loop.info_message = "alert history cleanup: pruned expired cleared alerts";
  loop.warn_message = "alert history cleanup: prune failed";
  return loop;
}

}  // namespace corvantis::alerting
