// Service discovery on demand: probe one IPv4 address with SNMP and with the service checks the
// stored profiles define, pick the profile whose checks the address passes, register the device
// and give it that profile, all within one API request. The probes run one after another with
// clients of the request's own; only the requested address is ever probed (a check's own
// `target` is ignored), never an address no device can have, and the answer carries no response
// bodies. No job is enqueued.
//
// One call serves one request; calls may run concurrently. The device lifecycle registers the
// device, so it never interleaves with another registration of the address.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "checks/service_checker.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "json/typed.hpp"
#include "profiles/store.hpp"
#include "snmp/client.hpp"

namespace corvantis::lifecycle {
class DeviceLifecycle;
}

namespace corvantis::checks {

struct ServiceDiscoveryRequest {
  std::string ip;
  std::vector<std::string> protocols{"snmp", "ssh", "http", "https", "tcp"};
  std::uint64_t timeout_ms = 2000;
  std::optional<SnmpAuth> snmp_auth;
  std::optional<std::uint16_t> snmp_port;
};

struct ServiceProbeResult {
  std::string protocol;
  std::optional<std::string> profile;
  std::optional<std::string> service;
  bool ok = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  friend bool operator==(const ServiceProbeResult&, const ServiceProbeResult&) = default;
};

struct ServiceDiscoveryResult {
  std::string ip;
  std::optional<boost::uuids::uuid> device_id;
  std::optional<std::string> profile;
  bool created = false;
  std::vector<ServiceProbeResult> results;
};

namespace texts {
inline constexpr std::string_view kInvalidIp = "ip must be a valid IPv4 address";
inline constexpr std::string_view kNoProtocols = "protocols must not be empty";
inline constexpr std::string_view kTooManyProtocols = "at most 5 protocols may be requested";
inline constexpr std::string_view kZeroTimeout = "timeout_ms must be greater than zero";
inline constexpr std::string_view kUnsupportedProtocol = "unsupported protocol; use snmp, ssh, http, https, or tcp";
}  // namespace texts

// The address text rebuilt from the parsed address, or the first validation message.
std::expected<std::string, std::string> validate_service_discovery_request(const ServiceDiscoveryRequest& request);

struct ServiceDiscoveryLimits {
  std::chrono::milliseconds probe_cap{10000};   // per probe, and per check
  std::chrono::milliseconds budget{30000};      // no probe starts after this much time
  std::size_t max_checks = 64;                  // service checks per request, all protocols
};

struct ServiceDiscoveryDeps {
  profiles::ProfileStoreHandle profiles;
  // Registers the device and stores its profile; its chains start or follow the new profile.
  std::shared_ptr<lifecycle::DeviceLifecycle> lifecycle;
  // The request's own clients (tests may substitute them).
  std::function<ServiceCheckerHandle(boost::asio::any_io_executor)> make_checker = make_service_checker;
  std::function<std::shared_ptr<snmp::SnmpClient>()> make_snmp = snmp::make_snmp_client;
  ServiceDiscoveryLimits limits;
};

// A request refused by validation (400; also credentials that need CORVANTIS_SECRET_KEY when
// none is configured, with the secret box's text, nothing registered), an address no device can have (422: unspecified,
// link-local, multicast, reserved, broadcast; nothing is probed), or a store or client failure
// (500).
struct ServiceDiscoveryInvalid {
  std::string message;
};
struct ServiceDiscoveryRefused {
  std::string message;
};
using ServiceDiscoveryOutcome =
    std::variant<ServiceDiscoveryResult, ServiceDiscoveryInvalid, ServiceDiscoveryRefused, Error>;

boost::asio::awaitable<ServiceDiscoveryOutcome> run_service_discovery(const ServiceDiscoveryDeps& deps,
                                                                      ServiceDiscoveryRequest request);

}  // namespace corvantis::checks

namespace corvantis::json {

template <>
struct Binding<checks::ServiceDiscoveryRequest> {
  using T = checks::ServiceDiscoveryRequest;
  static constexpr std::string_view name = "ServiceDiscoveryRequest";
  static constexpr auto fields = std::tuple{
      required("ip", &T::ip),
      defaulted("protocols", &T::protocols,
                [] { return std::vector<std::string>{"snmp", "ssh", "http", "https", "tcp"}; }),
      defaulted("timeout_ms", &T::timeout_ms, [] { return std::uint64_t{2000}; }),
      defaulted("snmp_auth", &T::snmp_auth),
      defaulted("snmp_port", &T::snmp_port),
  };
};

template <>
struct Binding<checks::ServiceProbeResult> {
  using T = checks::ServiceProbeResult;
  static constexpr std::string_view name = "ServiceProbeResult";
  static constexpr auto fields = std::tuple{
      required("protocol", &T::protocol), optional("profile", &T::profile), optional("service", &T::service),
      required("ok", &T::ok),             optional("latency_ms", &T::latency_ms), optional("error", &T::error),
  };
};

template <>
struct Binding<checks::ServiceDiscoveryResult> {
  using T = checks::ServiceDiscoveryResult;
  static constexpr std::string_view name = "ServiceDiscoveryResult";
  static constexpr auto fields = std::tuple{
      required("ip", &T::ip),           optional("device_id", &T::device_id), optional("profile", &T::profile),
      required("created", &T::created), required("results", &T::results),
  };
};

}  // namespace corvantis::json
