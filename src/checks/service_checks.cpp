/*
 * Carries a profile's service check to the checker and back as a table row. `check_service_target`
 * settles the address first, its result goes into `build_service_check_request`, and once the
 * check has run `service_check_result_row` turns the outcome into fields. No state is kept between
 * the calls.
 */
#include "checks/service_checks.hpp"

#include "core/durations.hpp"

#include <limits>

#include <boost/asio/ip/address.hpp>

namespace corvantis::checks {

std::string_view protocol_word(ServiceCheckProtocol protocol) noexcept {
  switch (protocol) {
    case ServiceCheckProtocol::Tcp: return "tcp";
    case ServiceCheckProtocol::Http: return "http";
    case ServiceCheckProtocol::Https: return "https";
    case ServiceCheckProtocol::Ssh: return "ssh";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "tcp";
}

std::expected<std::string, std::string> check_service_target(const std::optional<std::string>& target,
                                                               const std::string& device_ip) {
  // Compares text, not addresses: "0:0:0:0:0:0:0:1" is turned down for a device stored as "::1",
  // although both mean the same host.
  if (target && *target != device_ip) return std::unexpected(std::string(kTargetNotDeviceIp));
  // A text that is no address is the checker's to refuse, with its own text.
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(device_ip, ec);
  // The unparsed text is returned as a success, so callers must not take a value from here as
  // proof of a valid address.
  if (ec) return device_ip;
  if (auto refusal = unprobeable_refusal(texts::kTargetSubject, address)) return std::unexpected(std::move(*refusal));
  return device_ip;
}

std::chrono::milliseconds saturated_ms(std::uint64_t ms) noexcept {
  return saturating_duration<std::chrono::milliseconds>(ms);
}

ServiceCheckRequest build_service_check_request(const profiles::ServiceCheckSpec& spec, std::string target) {
  ServiceCheckRequest r;
  r.target = std::move(target);
  r.path = spec.path && !spec.path->empty() ? *spec.path : std::string("/");
  r.body_contains = spec.body_contains;
  r.timeout = saturated_ms(spec.timeout_ms.value_or(2000));
  r.expected_status = spec.expected_status;
  r.port = spec.port;
  r.protocol = spec.protocol;
  return r;
}

MetricTableRow service_check_result_row(const profiles::ServiceCheckSpec& spec, std::string_view target,
                                        const ServiceCheckOutcome& outcome) {
  MetricTableRow row;
  row.index = spec.name;
  row.fields.emplace("name", MetricValue(spec.name));
  row.fields.emplace("protocol", MetricValue(std::string(protocol_word(spec.protocol))));
  row.fields.emplace("target", MetricValue(std::string(target) + ":" + std::to_string(spec.port)));
  row.fields.emplace("ok", MetricValue(outcome.ok));
  // A target refused before any work has no latency, and its row then lacks the field instead of
  // showing 0.
  if (outcome.latency_ms) {
    // Latencies beyond the signed range cannot happen (they would be centuries); clamp anyway.
    const auto ms = std::min<std::uint64_t>(*outcome.latency_ms, std::numeric_limits<std::int64_t>::max());
    row.fields.emplace("latency_ms", MetricValue(static_cast<std::int64_t>(ms)));
  }
  if (outcome.error) row.fields.emplace("error", MetricValue(*outcome.error));
  return row;
}

}  // namespace corvantis::checks
