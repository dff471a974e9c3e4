#include "ssh/device_port.hpp"

namespace corvantis::operator_actions {

ActionDevice action_device(const devices::Device& device) {
  ActionDevice out;
  out.id = device.id;
  out.ip = device.facts.ip;
  out.enabled = device.enabled;
  out.profile = device.profile;
  if (device.ssh_credentials) {
    const auto& c = *device.ssh_credentials;
    out.ssh_credentials = DeviceSshCredentials{c.username, c.auth, c.port, c.known_host_key};
  }
  return out;
}

std::function<awaitable<std::optional<ActionDevice>>(Uuid)> device_reader(devices::DeviceStoreHandle store) {
  return [store](Uuid id) -> awaitable<std::optional<ActionDevice>> {
    auto device = co_await store->get(id);
    if (!device) co_return std::nullopt;
    co_return action_device(*device);
  };
}

config_backup_schedule::DeviceLister backup_candidates(devices::DeviceStoreHandle store) {
  return [store]() -> awaitable<std::vector<config_backup_schedule::BackupCandidate>> {
    auto all = co_await store->list_all();
    std::vector<config_backup_schedule::BackupCandidate> out;
    out.reserve(all.size());
    for (const auto& d : all) {
      out.push_back({d.id, d.enabled, d.profile.has_value(), d.ssh_credentials.has_value()});
    }
    co_return out;
  };
}

}  // namespace corvantis::operator_actions
