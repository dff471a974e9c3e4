// The two clean-up loops that drop what the alerting side no longer needs: cleared alerts past
// their retention, and devices that have failed every ping for longer than the dead-device
// threshold (with everything the process still remembers of them).
//
// Both are members of the retention family (`journal::run_retention_loop`): they sleep their
// period first, read their threshold after the sleep, and log only what they removed. The
// descriptions below hold shared handles; the loop built from one is a single coroutine.
#pragma once

#include <functional>
#include <memory>

#include "alerting/condition_state.hpp"
#include "alerts/store.hpp"
#include "config_store/settings_store.hpp"
#include "core/concurrent_set.hpp"
#include "devices/device_store.hpp"
#include "journal/retention.hpp"

namespace corvantis::alerting {

inline constexpr std::string_view kAlertHistoryCleanupTarget = "corvantis_agent::alert_history_cleanup";
inline constexpr std::string_view kDeadDeviceCleanupTarget = "corvantis_agent::dead_device_cleanup";

// alert_cleanup_secs, the "alert_retention" document, AlertStore::purge_cleared_alerts.
journal::RetentionLoop alert_history_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                  alerts::AlertStoreHandle alerts);

// What a device removed behind the operator's back must not leave behind in the process: its
// alert conditions, its marks in the three scheduling sets, so an address found again later
// starts its identity, reachability and polling chains afresh, and what its metric and
// service-check chains remember (when each metric and check last ran). Any member may be null.
struct DeadDeviceMemory {
  std::shared_ptr<AlertStateStore> alert_state;
  std::shared_ptr<AddressSet> identity_scheduled_ips;
  std::shared_ptr<DeviceIdSet> reachability_scheduled_devices;
  std::shared_ptr<DeviceIdSet> poll_scheduled_devices;
  std::function<void(devices::Uuid)> forget_schedules;

  // Forgets one removed device, in that order.
  void forget(const devices::RemovedDevice& device) const;
};

// dead_device_cleanup_secs, the "dead_device_retention" document (0 or absent: never runs),
// DeviceStore::delete_dead_devices, then `memory.forget` for each deleted device in the order
// the store returned them; the count logged is the number of devices deleted.
journal::RetentionLoop dead_device_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                devices::DeviceStoreHandle devices, DeadDeviceMemory memory);

}  // namespace corvantis::alerting
