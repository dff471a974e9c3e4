// The operator actions' and the backup schedule's view of the device store and the active
// profile set.
#pragma once

#include "devices/device_store.hpp"
#include "profiles/profile_set.hpp"
#include "ssh/backup_schedule.hpp"
#include "ssh/operator_actions.hpp"

namespace corvantis::operator_actions {

ActionDevice action_device(const devices::Device& device);

// DeviceStore::get seen as an ActionDevice.
std::function<awaitable<std::optional<ActionDevice>>(Uuid)> device_reader(devices::DeviceStoreHandle store);

// DeviceStore::list_all seen as backup candidates.
config_backup_schedule::DeviceLister backup_candidates(devices::DeviceStoreHandle store);

// A profile as the actions look at it: its poll metrics by name and its service checks.
ActionProfile action_profile(const profiles::ProfileFile& profile);

// The first profile of the active set with that name, copied; read without holding the set.
std::function<std::optional<ActionProfile>(std::string_view)> profile_finder(profiles::ProfileSetHandle set);

}  // namespace corvantis::operator_actions
