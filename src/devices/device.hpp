// The records of the device inventory as its stores return them: the device with its
// credentials (secrets decrypted), the current metrics of a device and the runs of a metric's
// history, with the JSON forms the API writes. Plain values, copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "core/metric_value.hpp"
#include "core/types.hpp"
#include "json/core_forms.hpp"
#include "json/typed.hpp"

namespace corvantis::devices {

using Uuid = boost::uuids::uuid;
using TimePoint = std::chrono::system_clock::time_point;

// What is known of a device or a candidate device: its address text.
struct DeviceFacts {
  std::string ip;
  friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;
};

struct SshCredentials {
  std::string username;
  SshAuth auth;
  std::uint16_t port = 22;
  // The pinned host-key fingerprint ("SHA256:..."); none until the first SSH contact.
  std::optional<std::string> known_host_key;
  friend bool operator==(const SshCredentials&, const SshCredentials&) = default;
};

struct Device {
  Uuid id{};
  DeviceFacts facts;
  std::optional<std::string> profile;
  TimePoint discovered_at{};
  std::optional<SnmpCredentials> snmp_credentials;
  std::optional<bool> ping_ok;
  std::optional<TimePoint> ping_checked_at;
  std::optional<double> ping_loss_pct;
  std::optional<bool> snmp_ok;
  std::optional<TimePoint> snmp_checked_at;
  std::optional<TimePoint> ping_failing_since;
  bool enabled = true;
  std::optional<SshCredentials> ssh_credentials;
  friend bool operator==(const Device&, const Device&) = default;
};

// One current metric of a device. The stores leave `enabled_override` empty; the listing
// fills it from the device's overrides.
struct MetricView {
  std::string name;
  std::optional<MetricValue> value;
  std::optional<std::string> error;
  std::optional<TimePoint> polled_at;
  TimePoint last_attempt_at{};
  std::optional<bool> enabled_override;
  friend bool operator==(const MetricView&, const MetricView&) = default;
};

// One run of identical outcomes of a metric: a value (success run) or an error (failure run).
struct MetricHistoryRun {
  std::optional<MetricValue> value;
  std::optional<std::string> error;
  TimePoint first_observed_at{};
  TimePoint last_observed_at{};
  friend bool operator==(const MetricHistoryRun&, const MetricHistoryRun&) = default;
};

}  // namespace corvantis::devices

namespace corvantis::json {

template <>
struct Binding<MetricValue> {
  static constexpr bool custom = true;
  static constexpr std::string_view name = "MetricValue";
  static std::optional<MetricValue> from_content(const Content& c);
  template <class In>
  static MetricValue read(In& in) {
    return read_untagged<MetricValue>(in, name, [](const Content& c) { return from_content(c); });
  }
  static void write(std::string& out, const MetricValue& v);
  static Value to_value(const MetricValue& v);
};

template <>
struct Binding<devices::DeviceFacts> {
  static constexpr std::string_view name = "DeviceFacts";
  static constexpr auto fields = std::tuple{required("ip", &devices::DeviceFacts::ip)};
};

template <>
struct Binding<devices::SshCredentials> {
  static constexpr std::string_view name = "SshCredentials";
  static constexpr auto fields = std::tuple{
      required("username", &devices::SshCredentials::username),
      required("auth", &devices::SshCredentials::auth),
      required("port", &devices::SshCredentials::port),
      optional("known_host_key", &devices::SshCredentials::known_host_key),
  };
};

// The 13 keys of a device, in this order wherever a device is written as text.
template <>
struct Binding<devices::Device> {
  static constexpr std::string_view name = "Device";
  static constexpr auto fields = std::tuple{
      required("id", &devices::Device::id),
      required("facts", &devices::Device::facts),
      optional("profile", &devices::Device::profile),
      required("discovered_at", &devices::Device::discovered_at),
      optional("snmp_credentials", &devices::Device::snmp_credentials),
      optional("ping_ok", &devices::Device::ping_ok),
      optional("ping_checked_at", &devices::Device::ping_checked_at),
      optional("ping_loss_pct", &devices::Device::ping_loss_pct),
      optional("snmp_ok", &devices::Device::snmp_ok),
      optional("snmp_checked_at", &devices::Device::snmp_checked_at),
      optional("ping_failing_since", &devices::Device::ping_failing_since),
      required("enabled", &devices::Device::enabled),
      optional("ssh_credentials", &devices::Device::ssh_credentials),
  };
};

template <>
struct Binding<devices::MetricView> {
  static constexpr std::string_view name = "MetricView";
  static constexpr auto fields = std::tuple{
      required("name", &devices::MetricView::name),
      optional("value", &devices::MetricView::value),
      optional("error", &devices::MetricView::error),
      optional("polled_at", &devices::MetricView::polled_at),
      required("last_attempt_at", &devices::MetricView::last_attempt_at),
      optional("enabled_override", &devices::MetricView::enabled_override),
  };
};

template <>
struct Binding<devices::MetricHistoryRun> {
  static constexpr std::string_view name = "MetricHistoryRun";
  static constexpr auto fields = std::tuple{
      optional("value", &devices::MetricHistoryRun::value),
      optional("error", &devices::MetricHistoryRun::error),
      required("first_observed_at", &devices::MetricHistoryRun::first_observed_at),
      required("last_observed_at", &devices::MetricHistoryRun::last_observed_at),
  };
};

}  // namespace corvantis::json
