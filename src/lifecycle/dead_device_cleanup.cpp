/*
 * Builds a retention loop as plain data with two callbacks, one reading the threshold from the
 * settings store and one handing a cutoff to the lifecycle for deletion; nothing is read or
 * deleted until something drives the loop.
 */
#include "lifecycle/dead_device_cleanup.hpp"

namespace corvantis::lifecycle {

journal::RetentionLoop dead_device_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                DeviceLifecycleHandle lifecycle) {
  journal::RetentionLoop loop;
  loop.target = std::string(kDeadDeviceCleanupTarget);
  loop.period_key = &bootstrap::PollIntervalsConfig::dead_device_cleanup_secs;
  // A threshold of 0 (also an absent or unreadable document) means devices are never removed.
  loop.retention = [settings = std::move(settings)]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    const std::uint64_t unreachable_for = co_await settings->dead_device_retention();
    if (unreachable_for == 0) co_return std::nullopt;
    co_return unreachable_for;
  };
  // The handle lives in the closure, not in the coroutine's frame, so the stored callback must
  // outlive each call still in progress.
  loop.prune = [lifecycle = std::move(lifecycle)](journal::Timestamp cutoff) -> boost::asio::awaitable<std::uint64_t> {
    co_return co_await lifecycle->remove_dead_devices(cutoff);
  };
  loop.info_message = "dead device cleanup: deleted devices unreachable past the configured threshold";
  loop.warn_message = "dead device cleanup: delete failed";
  loop.retention_field = "unreachable_for_secs";
  return loop;
}

}  // namespace corvantis::lifecycle
