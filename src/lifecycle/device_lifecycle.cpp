#include "lifecycle/device_lifecycle.hpp"

#include "alerting/condition_state.hpp"
#include "core/attempt.hpp"
#include "core/error.hpp"

namespace corvantis::lifecycle {

using boost::asio::awaitable;

DeviceLifecycle::DeviceLifecycle(DeviceLifecycleParts parts) : parts_(std::move(parts)) {}

awaitable<devices::Registration> DeviceLifecycle::register_address(std::string ip) {
  auto permit = co_await create_lock_.acquire();
  co_return co_await parts_.devices->register_ip(std::move(ip));
}

awaitable<RegisteredDevice> DeviceLifecycle::register_device(NewDevice device) {
  // The row, its credentials and its profile are one write: a credential that cannot be
  // sealed leaves no device behind.
  devices::NewDeviceRow row;
  row.ip = device.ip;
  if (device.snmp_auth) {
    SnmpCredentials credentials;
    credentials.auth = std::move(*device.snmp_auth);
    normalize_snmp_auth(credentials.auth);
    credentials.port = device.snmp_port.value_or(161);
    row.snmp_credentials = std::move(credentials);
  }
  if (device.profile) {
    row.profile.emplace();
    row.profile->name = device.profile->name;
    row.profile->version = device.profile->version;
  }
  devices::Creation creation;
  {
    auto permit = co_await create_lock_.acquire();
    creation = co_await parts_.devices->create(std::move(row));
  }
  RegisteredDevice out;
  out.device_id = creation.registration.device_id;
  out.created = creation.registration.created;
  out.applied = std::move(creation.applied);

  std::exception_ptr failure;
  try {
    if (!out.created && device.profile && device.profile_for_existing)
      out.applied = co_await parts_.devices->apply_profile(out.device_id, device.profile->name, device.profile->version);
    if (out.created && !device.initial_metrics.empty())
      co_await parts_.metrics->record_poll(out.device_id, std::move(device.initial_metrics));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && out.created) {
    // The creation is one unit: a device whose first poll could not be recorded goes again,
    // and a repeated request creates it afresh. Only when it cannot go are its chains started.
    const auto removed = co_await attempt(parts_.devices->remove(out.device_id));
    if (removed) std::rethrow_exception(failure);
  }
  if ((out.created || out.applied) && parts_.chains.start) parts_.chains.start(out.device_id, device.ip, out.applied);
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

void DeviceLifecycle::forget_chains(Uuid id, const std::optional<std::string>& ip) const {
  if (parts_.chains.forget) parts_.chains.forget(id, ip);
}

awaitable<std::optional<std::string>> DeviceLifecycle::remove(Uuid id) {
  std::optional<std::string> ip;
  if (auto device = co_await parts_.devices->get(id)) ip = std::move(device->facts.ip);
  if (parts_.alert_state) parts_.alert_state->forget_device(id);
  co_await parts_.devices->remove(id);
  forget_chains(id, ip);
  co_return ip;
}

awaitable<std::uint64_t> DeviceLifecycle::remove_dead_devices(devices::TimePoint cutoff) {
  const auto removed = co_await parts_.devices->delete_dead_devices(cutoff);
  for (const auto& device : removed) {
    if (parts_.alert_state) parts_.alert_state->forget_device(device.device_id);
    forget_chains(device.device_id, device.ip);
  }
  co_return removed.size();
}

}  // namespace corvantis::lifecycle
