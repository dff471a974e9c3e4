// The operator actions' and the backup schedule's view of the device store.
#pragma once

#include "devices/device_store.hpp"
#include "ssh/backup_schedule.hpp"
#include "ssh/operator_actions.hpp"

namespace corvantis::operator_actions {

ActionDevice action_device(const devices::Device& device);

// DeviceStore::get seen as an ActionDevice.
std::function<awaitable<std::optional<ActionDevice>>(Uuid)> device_reader(devices::DeviceStoreHandle store);

// DeviceStore::list_all seen as backup candidates.
config_backup_schedule::DeviceLister backup_candidates(devices::DeviceStoreHandle store);

}  // namespace corvantis::operator_actions
