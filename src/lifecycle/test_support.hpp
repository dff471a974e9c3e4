// Test helper of this module: what the alert engine keeps of a device, for tests that check it
// is forgotten. Only test binaries include this header.
#pragma once

#include <chrono>
#include <string>

#include "alerts/alert.hpp"
#include "devices/device.hpp"

namespace corvantis::lifecycle::testing {

// An active "cpu" alert of the device, seen now; its id is the device's.
inline alerts::Alert active_alert(const devices::Uuid& device, std::string ip) {
  alerts::Alert a;
  a.id = device;
  a.device_id = device;
  a.device_ip = std::move(ip);
  a.name = "cpu";
  a.message = "m";
  a.state = alerts::AlertState::Active;
  a.first_seen = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  a.last_seen = a.first_seen;
  return a;
}

}  // namespace corvantis::lifecycle::testing
