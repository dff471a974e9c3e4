// The life of a device in this process: the one place that registers a device (its row, its
// credentials, its profile, its recurring chains) and the one place that removes one (its row
// and everything the process remembers of it and its address: alert conditions, chains, their
// marks and sleeps, schedule memories). The HTTP device endpoints, service discovery, the
// `dedup` job, the dead-device clean-up and start-up all go through it.
//
// One object is built at start-up and shared (std::shared_ptr) by all of them; every member may
// be called from any number of coroutines and threads at once. Registrations of addresses take
// turns on the object's own permit, so two creators of one address never interleave. The
// recurring chains are the process's chains::DeviceChains, called directly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chains/device_chains.hpp"
#include "core/async_lock.hpp"
#include "core/types.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"

namespace corvantis::alerting {
class AlertStateStore;
}

namespace corvantis::lifecycle {

using devices::Uuid;

struct DeviceLifecycleParts {
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  // The alert engine's condition state; null: none kept in this process.
  std::shared_ptr<alerting::AlertStateStore> alert_state;
  // The recurring chains (identity, reachability, metric poll, service check) with their marks
  // and schedule memories; null: none run in this process (nothing starts, nothing to forget).
  chains::DeviceChainsHandle chains;
};

struct ProfileChoice {
  std::string name;
  std::string version;
};

// A device to register by address.
struct NewDevice {
  std::string ip;
  // Stored (trimmed, port 161 unless given) only when this call creates the device.
  std::optional<SnmpAuth> snmp_auth;
  std::optional<std::uint16_t> snmp_port;
  // Stored when this call creates the device, and with `profile_for_existing` also when the
  // address was registered already.
  std::optional<ProfileChoice> profile;
  bool profile_for_existing = false;
  // Recorded as the device's first poll, only when this call creates the device.
  devices::OutcomeMap initial_metrics;
};

struct RegisteredDevice {
  Uuid device_id{};
  bool created = false;
  // The outcome of storing `profile`, when it was stored.
  std::optional<devices::ApplyProfileOutcome> applied;
};

class DeviceLifecycle {
 public:
  explicit DeviceLifecycle(DeviceLifecycleParts parts);
  DeviceLifecycle(const DeviceLifecycle&) = delete;
  DeviceLifecycle& operator=(const DeviceLifecycle&) = delete;

  // The address's device, created when none has it (created true only then). Holds the
  // registration permit for the store call alone. Starts nothing: for a caller that composes
  // the other steps itself (the `dedup` job).
  boost::asio::awaitable<devices::Registration> register_address(std::string ip);

  // The address's device as `device` says, created as one unit: the row with its credentials
  // and its profile in one store write (DeviceStore::create: a credential that cannot be sealed
  // fails with secret::SecretBoxError and leaves nothing), then the initial metrics; when those
  // cannot be recorded the new device is removed again and the failure thrown. An address
  // registered already gets the profile only with `profile_for_existing`. Then the device's
  // chains (start_chains), started before this answers when the device was created or a
  // profile was stored; also when a later step failed and the device stays (a repeated call
  // finds the address registered and would start nothing), the failure then thrown. Holds the registration permit for the store write alone.
  boost::asio::awaitable<RegisteredDevice> register_device(NewDevice device);

  // Starts each chain of the device that does not run in this process yet: the identity chain
  // of its address, its reachability chain, and its metric and service-check chains when it
  // has a profile: of the generation `applied` stored (a changed profile replaces the running
  // chains), else of the stored generation (`has_profile`), read from the store; a failed read
  // is logged and tried again on the chains' retry waits. Never fails: the chains retry their
  // own enqueues.
  boost::asio::awaitable<void> start_chains(Uuid id, std::string ip, bool has_profile,
                                            std::optional<devices::ApplyProfileOutcome> applied = std::nullopt);

  // Start-up: start_chains for every stored device, a few dozen at once (enabled or not: a
  // disabled device's chains idle, and enabling it starts none). The chains of the previous
  // life of the process are gone, and devices out of reach of an enabled discovery
  // configuration are never discovered again. Answers how many devices were walked; a listing
  // that fails is logged and starts nothing.
  boost::asio::awaitable<std::size_t> start_known_devices();

  // Deletes the device (its metrics, alerts and topology with it; an unknown id still runs the
  // store's clean-ups), then forgets everything of it and, when known, its address in the
  // chains (DeviceChains::forget_device), so that the address registered again starts afresh.
  // Its alert conditions are forgotten before the store is asked; a store failure is thrown
  // and leaves the chains as they are. Answers the device's address, none when no device had
  // the id.
  boost::asio::awaitable<std::optional<std::string>> remove(Uuid id);

  // Deletes every enabled device failing its pings since `cutoff` or earlier (one store query),
  // then forgets each as `remove` does, in the order the store answered. Answers how many went.
  boost::asio::awaitable<std::uint64_t> remove_dead_devices(devices::TimePoint cutoff);

 private:
  // The stored devices of start_known_devices and the next of them to start.
  struct KnownDevicesWalk {
    std::vector<devices::Device> devices;
    std::atomic<std::size_t> next{0};
  };
  // Starts the chains of the walk's devices, one after another, until none is left.
  boost::asio::awaitable<void> start_next_known(std::shared_ptr<KnownDevicesWalk> walk);
  void forget_chains(Uuid id, const std::optional<std::string>& ip) const;

  DeviceLifecycleParts parts_;
  AsyncMutex create_lock_;
};

using DeviceLifecycleHandle = std::shared_ptr<DeviceLifecycle>;

}  // namespace corvantis::lifecycle
