// The dead-device clean-up: devices that have failed every ping for longer than the
// dead-device threshold are removed, with everything the process still remembers of them.
//
// A member of the retention family (`journal::run_retention_loop`): it sleeps its period first,
// reads its threshold after the sleep, and logs only what it removed. The loop holds shared
// handles; the coroutine built from it is a single one.
#pragma once

#include "config_store/settings_store.hpp"
#include "journal/retention.hpp"
#include "lifecycle/device_lifecycle.hpp"

namespace corvantis::lifecycle {

inline constexpr std::string_view kDeadDeviceCleanupTarget = "corvantis_agent::dead_device_cleanup";

// dead_device_cleanup_secs, the "dead_device_retention" document (0 or absent: never runs),
// DeviceLifecycle::remove_dead_devices; the count logged is the number of devices deleted.
journal::RetentionLoop dead_device_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                DeviceLifecycleHandle lifecycle);

}  // namespace corvantis::lifecycle
