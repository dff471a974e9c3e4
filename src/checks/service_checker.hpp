// Service checks: does one service of a device answer as expected (a TCP port accepts, an
// HTTP(S) page has the wanted status and text, an SSH server greets), how long it took, and
// why not. The checker is built once at start-up and shared by the service-check chains and
// the operator actions; the service-discovery endpoint builds one of its own per request.
//
// A checker may be used by any number of coroutines on any threads at once: it holds only the
// shared HTTP client (whose connection pool persists between checks); TCP and SSH checks open
// their own connections. `check` never throws: every failure is an outcome with its text.
//
// Targets are literal IP addresses only, never one that no device can have (unspecified,
// link-local, multicast, reserved, broadcast: cloud metadata services live on link-local
// addresses); private ranges and the agent's own host are what monitoring is for and stay
// allowed. An HTTP redirect is followed only while it stays
// on that very address (http or https, any port, at most 10 in a row): a redirect elsewhere is
// the check's answer, so a device cannot send its checks to addresses nobody asked to probe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "profiles/document.hpp"

namespace corvantis::checks {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using ServiceCheckProtocol = profiles::ServiceCheckProtocol;

// "tcp", "http", "https", "ssh".
std::string_view protocol_word(ServiceCheckProtocol protocol) noexcept;

// What one check is to do.
struct ServiceCheckRequest {
  std::string target;  // a literal IPv4 or IPv6 address, taken as it is (no trimming)
  std::string path = "/";
  std::optional<std::string> body_contains;
  std::chrono::milliseconds timeout{2000};
  std::optional<std::uint16_t> expected_status;
  std::uint16_t port = 0;  // used as given by every protocol
  ServiceCheckProtocol protocol = ServiceCheckProtocol::Tcp;
};

struct ServiceCheckOutcome {
  bool ok = false;
  // Whole milliseconds from the start of the check to its verdict; none when the target was
  // refused before any work.
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;  // none when ok
  friend bool operator==(const ServiceCheckOutcome&, const ServiceCheckOutcome&) = default;
};

namespace texts {
inline constexpr std::string_view kTargetSubject = "service-check target";
inline constexpr std::string_view kTargetNotLiteral = "service-check target must be a literal IP address";
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kTimedOutConnecting = "timed out connecting";
inline constexpr std::string_view kTimedOutBanner = "timed out waiting for the SSH banner";
inline constexpr std::string_view kClosedBeforeBanner = "connection closed before sending a banner";
inline constexpr std::string_view kNoBanner = "connected, but no SSH banner (\"SSH-\" prefix) in the response";
inline constexpr std::string_view kUnexpectedStatus = "unexpected status ";
inline constexpr std::string_view kReadingBody = "reading response body: ";
inline constexpr std::string_view kBodyMissingText = "response body did not contain the expected substring";
inline constexpr std::string_view kTooManyRedirects = "Maximum (10) redirects followed";
}  // namespace texts

// The refusal of an address no device can have (http::is_unprobeable_address), naming the
// address after `subject` ("service-check target", "ip"); none for every other address.
std::optional<std::string> unprobeable_refusal(std::string_view subject, const boost::asio::ip::address& address);

// Redirects followed in a row before a check fails.
inline constexpr int kMaxRedirects = 10;

class ServiceChecker {
 public:
  virtual ~ServiceChecker() = default;
  virtual awaitable<ServiceCheckOutcome> check(const ServiceCheckRequest& request) = 0;
};

using ServiceCheckerHandle = std::shared_ptr<ServiceChecker>;

// The checker over its own HTTP client (no certificate checks, no User-Agent, the client's
// default response cap). Throws corvantis::Error when the client cannot be built.
ServiceCheckerHandle make_service_checker(boost::asio::any_io_executor executor);

}  // namespace corvantis::checks
