// The clean-up loop that drops cleared alerts past their retention (the dead-device clean-up
// removes devices through the device lifecycle, lifecycle/dead_device_cleanup.hpp).
//
// A member of the retention family (`journal::run_retention_loop`): it sleeps its period first,
// reads its threshold after the sleep, and logs only what it removed. The description below
// holds shared handles; the loop built from it is a single coroutine.
#pragma once

#include "alerts/store.hpp"
#include "config_store/settings_store.hpp"
#include "journal/retention.hpp"

namespace corvantis::alerting {

inline constexpr std::string_view kAlertHistoryCleanupTarget = "corvantis_agent::alert_history_cleanup";

// alert_cleanup_secs, the "alert_retention" document, AlertStore::purge_cleared_alerts.
journal::RetentionLoop alert_history_cleanup_loop(config_store::SettingsStoreHandle settings,
                                                  alerts::AlertStoreHandle alerts);

}  // namespace corvantis::alerting
