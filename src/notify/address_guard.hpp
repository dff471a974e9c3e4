// Which network addresses a webhook may reach, and the two checks of a webhook target: the
// one a channel save makes (no name is resolved then) and the one each delivery makes (the
// name is resolved once and the connection pinned to the address that passed).
//
// Both refuse the same addresses: this network, private, shared (carrier-grade NAT),
// loopback, link-local, benchmarking, multicast and reserved IPv4 ranges; the IPv6
// unspecified, loopback, unique-local, link-local and multicast ranges; and every IPv6 form
// that carries an IPv4 address (mapped, compatible, NAT64, 6to4), judged by that address.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "bootstrap/url.hpp"

namespace corvantis::notify {

using IpAddress = boost::asio::ip::address;

// True for every address a webhook must never reach: every class of http::classify_address
// but the public one.
bool is_forbidden_address(const IpAddress& address) noexcept;

// The save-time check of a webhook target (already trimmed): the message of the refusal, which
// the API answers with status 400, or success. Names are not resolved; "localhost" (any case,
// trailing dots removed) is refused by name.
std::expected<void, std::string> validate_webhook_target(std::string_view target);

// Resolves a host name (never an IP literal) and port to all its addresses, in the resolver's
// order; throws corvantis::Error on failure. Tests substitute their own.
using Resolver = std::function<boost::asio::awaitable<std::vector<IpAddress>>(std::string host, std::uint16_t port)>;
// The system resolver (getaddrinfo, off the I/O threads).
Resolver system_resolver();

// A webhook target that passed the delivery checks: the URL to send to (the parsed and
// serialised form, so the HTTP client sees the very host judged here) and the address to
// connect to.
struct CheckedTarget {
  std::string url;
  IpAddress address;
  std::uint16_t port = 0;
};

// The delivery-time checks, in order: URL syntax, scheme, credentials, host, resolution (an IP
// literal resolves to itself), first allowed address. Throws corvantis::Error with the
// delivery's texts ("webhook target is not a valid URL", ...) or the resolver's error.
// The target's text and the resolver are referred to until the check ends: a caller that does
// not await it at once (co_spawn) keeps both alive until then.
boost::asio::awaitable<CheckedTarget> check_webhook_target(std::string_view target, const Resolver& resolve);

}  // namespace corvantis::notify
