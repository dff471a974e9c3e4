#include "alerting/cleanup.hpp"

namespace corvantis::alerting {

journal::RetentionLoop alert_history_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                  alerts::AlertStoreHandle alerts) {
  journal::RetentionLoop loop;
  loop.target = std::string(kAlertHistoryCleanupTarget);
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

void DeadDeviceMemory::forget(const devices::RemovedDevice& device) const {
  if (alert_state) alert_state->forget_device(device.device_id);
  if (identity_scheduled_ips) identity_scheduled_ips->erase(device.ip);
  if (reachability_scheduled_devices) reachability_scheduled_devices->erase(device.device_id);
  if (poll_scheduled_devices) poll_scheduled_devices->erase(device.device_id);
  if (forget_schedules) forget_schedules(device.device_id);
}

journal::RetentionLoop dead_device_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                devices::DeviceStoreHandle devices, DeadDeviceMemory memory) {
  journal::RetentionLoop loop;
  loop.target = std::string(kDeadDeviceCleanupTarget);
  loop.period_key = &bootstrap::PollIntervalsConfig::dead_device_cleanup_secs;
  // A threshold of 0 (also an absent or unreadable document) means devices are never removed.
  loop.retention = [settings = std::move(settings)]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    const std::uint64_t unreachable_for = co_await settings->dead_device_retention();
    if (unreachable_for == 0) co_return std::nullopt;
    co_return unreachable_for;
  };
  loop.prune = [devices = std::move(devices),
                memory = std::move(memory)](journal::Timestamp cutoff) -> boost::asio::awaitable<std::uint64_t> {
    const auto removed = co_await devices->delete_dead_devices(cutoff);
    for (const auto& device : removed) memory.forget(device);
    co_return removed.size();
  };
  loop.info_message = "dead device cleanup: deleted devices unreachable past the configured threshold";
  loop.warn_message = "dead device cleanup: delete failed";
  loop.retention_field = "unreachable_for_secs";
  return loop;
}

}  // namespace corvantis::alerting
