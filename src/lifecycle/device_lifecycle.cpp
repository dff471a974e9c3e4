#include "lifecycle/device_lifecycle.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "alerting/condition_state.hpp"
#include "core/attempt.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

namespace corvantis::lifecycle {

using boost::asio::awaitable;
using logging::field;

namespace {

// Where the chains and their job handlers log.
constexpr std::string_view kChainsTarget = chains::kHandlersTarget;

// Known devices whose chains start at once after a restart. Each start is a few writes; one
// device after another, every write waited for its own turn of the database writer (behind
// the other writers of a busy start-up), and a fleet of thousands waited minutes for its first
// polls. Started side by side, their writes share commits.
constexpr std::size_t kConcurrentStarts = 32;

}  // namespace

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
  if (out.created || out.applied) co_await start_chains(out.device_id, device.ip, false, out.applied);
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

awaitable<void> DeviceLifecycle::start_chains(Uuid id, std::string ip, bool has_profile,
                                              std::optional<devices::ApplyProfileOutcome> applied) {
  const auto& running = parts_.chains;
  if (!running) co_return;
  // The identity chain of the address, as the discovery job starts it, without the ping: the
  // address is known to be a device.
  const auto identity = chains::ChainKey::identity(std::move(ip));
  (void)co_await running->start(identity, 0);
  const auto reachability = chains::ChainKey::reachability(id);
  (void)co_await running->start(reachability, 0);

  if (applied) {
    using Kind = devices::ApplyProfileOutcome::Kind;
    if (applied->kind == Kind::NotFound) co_return;
    co_await running->start_polling(id, applied->generation, applied->kind == Kind::Changed);
    co_return;
  }
  if (!has_profile) co_return;
  // The stored generation; a failed read waits and tries again as a failed enqueue would. The
  // step is named before it is awaited: g++ 12 destroys a closure temporary of a co_await
  // expression twice.
  chains::DeviceChains::StartStep read_and_start = [running, devices = parts_.devices, id](unsigned) -> awaitable<bool> {
    const auto generation = co_await attempt(devices->poll_generation(id));
    if (!generation) {
      CORVANTIS_LOG_WARN(kChainsTarget, "failed to start a chain of a known device \xE2\x80\x94 retrying",
                         field("device_id", json::format_uuid(id)), field("chain", "metric poll"),
                         field("error", generation.error().message()));
      co_return false;
    }
    // None: the device is gone.
    if (*generation) co_await running->start_polling(id, **generation, false);
    co_return true;
  };
  co_await running->keep_trying(std::move(read_and_start));
}

awaitable<std::size_t> DeviceLifecycle::start_known_devices() {
  auto known = co_await attempt(parts_.devices->list_all());
  if (!known) {
    CORVANTIS_LOG_WARN(kChainsTarget, "failed to list devices \xE2\x80\x94 their chains start when discovery reaches them",
                       field("error", known.error().message()));
    co_return 0;
  }
  const auto count = known->size();
  auto walk = std::make_shared<KnownDevicesWalk>();
  walk->devices = std::move(*known);
  TaskGroup starters(co_await boost::asio::this_coro::executor);
  for (std::size_t i = 0; i < std::min(kConcurrentStarts, count); ++i) starters.spawn(start_next_known(walk));
  co_await starters.join();
  CORVANTIS_LOG_INFO(kChainsTarget, "chains of known devices started", field("count", count));
  co_return count;
}

awaitable<void> DeviceLifecycle::start_next_known(std::shared_ptr<KnownDevicesWalk> walk) {
  for (;;) {
    const auto i = walk->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= walk->devices.size()) co_return;
    auto& d = walk->devices[i];
    const bool has_profile = d.profile.has_value();
    const auto started = co_await attempt(start_chains(d.id, std::move(d.facts.ip), has_profile));
    if (!started) {
      CORVANTIS_LOG_WARN(kChainsTarget, "failed to start the chains of a known device",
                         field("device_id", json::format_uuid(d.id)), field("error", started.error().message()));
    }
  }
}

void DeviceLifecycle::forget_chains(Uuid id, const std::optional<std::string>& ip) const {
  if (parts_.chains) parts_.chains->forget_device(id, ip);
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
