// IP addresses and networks as the configuration holds them: source allow-lists of the
// trap and syslog listeners and the login throttle's trusted proxies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::bootstrap {

// An IPv4 or IPv6 address; IPv4 occupies the first four bytes. Plain value, no allocation.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4_of(std::array<std::uint8_t, 4> b) noexcept {
    IpAddr a;
    for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = b[i];
    return a;
  }
  static IpAddr v6_of(const std::array<std::uint8_t, 16>& b) noexcept {
    IpAddr a;
    a.v6 = true;
    a.bytes = b;
    return a;
  }
  std::size_t size() const noexcept { return v6 ? 16 : 4; }
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// Strict text forms: dotted-quad IPv4 (four decimal groups 0..255, no zero-prefixed group) or
// the usual IPv6 text (with "::" and an embedded dotted IPv4 tail); the whole text must match,
// nothing is trimmed. Zone ids are refused.
std::optional<IpAddr> parse_ip_addr(std::string_view text) noexcept;
// Canonical text: dotted quad, or RFC 5952 IPv6 (lower case, longest zero run as "::").
std::string to_string(const IpAddr& addr);

// A network as written: the address keeps its host bits; prefix 0..32 or 0..128.
struct IpNetwork {
  IpAddr addr;
  std::uint8_t prefix = 0;
  // Same family and inside [addr with host bits cleared, addr with host bits set].
  bool contains(const IpAddr& other) const noexcept;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// The parsed allow-list of a listener, in file order, duplicates kept.
using AllowList = std::vector<IpNetwork>;

// Reads one allow-list entry: "address/prefix" first, then a bare address (a host network).
std::optional<IpNetwork> parse_allowed_source(std::string_view entry) noexcept;

// "'{entry}' is not a valid IP address or CIDR network (e.g. "10.0.0.5" or "10.0.0.0/24")".
std::string invalid_allowed_source_message(std::string_view entry);

// True when the list is empty or any of its networks contains `sender`. A dual-stack socket
// reports IPv4 senders as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d); such a sender also
// matches the IPv4 networks containing a.b.c.d, so operators can list IPv4 sources whatever
// the listener binds to. Allocates nothing.
bool is_source_allowed(const AllowList& list, const IpAddr& sender) noexcept;

}  // namespace corvantis::bootstrap
