// What the service-check chain and the operator action `test` share: which address a profile's
// check may probe on a device, the checker request a check becomes, and the row of the
// "service_checks" table metric an outcome becomes. Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "checks/service_checker.hpp"
#include "core/metric_value.hpp"
#include "profiles/document.hpp"

namespace corvantis::checks {

inline constexpr std::string_view kTargetNotDeviceIp = "service-check target must equal the device management IP";

// The address a check probes on the device at `device_ip`: the device's own address when the
// check names none, the check's target when it is that address byte for byte (no trimming, no
// normalisation), else the refusal text. An address no device can have (unspecified,
// link-local, multicast, reserved, broadcast) is refused with a text naming it.
std::expected<std::string, std::string> check_service_target(const std::optional<std::string>& target,
                                                               const std::string& device_ip);

// The checker request of a profile check against its accepted target: "/" for an absent or
// empty path, 2000 ms when no timeout is given (milliseconds saturate).
ServiceCheckRequest build_service_check_request(const profiles::ServiceCheckSpec& spec, std::string target);

// A saturating conversion of unsigned milliseconds.
std::chrono::milliseconds saturated_ms(std::uint64_t ms) noexcept;

// The check's row: index the check's name; fields "name", "protocol", "target" (target, ":"
// and the port), "ok", and "latency_ms" and "error" when the outcome has them.
MetricTableRow service_check_result_row(const profiles::ServiceCheckSpec& spec, std::string_view target,
                                        const ServiceCheckOutcome& outcome);

}  // namespace corvantis::checks
