// Keeping the active profile set equal to the store: one reload (after a profile write through
// the API, and each cycle of the loop), and the loop that runs it every `profiles_reload_secs`.
// A reload lists and compares outside any lock; when the set changed it installs the new list
// in one step and queues one identity poll (`snmp_poll`, not recurring, keyed by the address)
// per known device, so each device is matched again against the new profiles.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/settings_store.hpp"
#include "db/sql.hpp"
#include "journal/retention.hpp"
#include "profiles/profile_set.hpp"
#include "profiles/store.hpp"
#include "queue/store.hpp"

namespace corvantis::profiles {

inline constexpr std::string_view kReloadWebTarget = "corvantis_web";
inline constexpr std::string_view kReloadLoopTarget = "corvantis_agent::profile_reload";

// The addresses of every known device (the device store's `list_addresses`), bound by start-up
// so this module needs no device store of its own.
using DeviceAddressLister = std::function<db::awaitable<std::vector<std::string>>()>;

// Lists the store and compares it with the active set (names, priorities, versions); when they
// differ, logs, replaces the set and
// re-checks every device. Answers whether the set was replaced; a failure to list the store is
// thrown and leaves the set as it was. A failure to list the devices is logged and the reload
// still counts as done; a failed enqueue is logged and skips only its device.
db::awaitable<bool> reload_profiles_now(ProfileStore& store, ProfileSet& set, DeviceAddressLister devices,
                                        queue::QueueProducer& queue);

// The `snmp_poll` jobs of a re-check: {"ip", "recurring": false} keyed by the address.
std::vector<queue::KeyedJob> recheck_jobs(const std::vector<std::string>& addresses);

namespace profile_reload {

// Rereads `profiles_reload_secs` every cycle, sleeps that long (0 counts as one second), then
// reloads; a failed reload is logged and the active set kept. Ends only when `stop` is
// requested.
db::awaitable<void> run(config_store::SettingsStoreHandle settings, ProfileStoreHandle store, ProfileSetHandle set,
                        DeviceAddressLister devices, std::shared_ptr<queue::QueueProducer> queue,
                        std::shared_ptr<journal::LoopClock> clock, std::stop_token stop = {});

}  // namespace profile_reload

}  // namespace corvantis::profiles
