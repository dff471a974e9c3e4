/*
 * Turns dotted address and mask texts into 32-bit numbers and answers questions about the block
 * they describe. Subnet questions go through parse_subnet, which checks the address before the
 * mask, so when both are bad the address is the one reported. subnet_hosts then does the range
 * arithmetic and the size check, and expand_subnet lists what it returns; subnet_contains needs
 * just a masked comparison and has no size limit. Failures come back as values, and nothing is
 * kept between calls.
 */
#include "config_store/subnet.hpp"

#include <bit>

namespace corvantis::config_store {

std::optional<Ipv4> parse_ipv4_strict(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  Ipv4 out = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less. A fourth digit stays unread and is
    // refused by the next dot check or the final length check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out = (out << 8) | value;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string format_ipv4(Ipv4 a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

namespace {

struct Parsed {
  Ipv4 ip;
  Ipv4 mask;
  int prefix;
};

std::expected<Parsed, std::string> parse_subnet(std::string_view ip, std::string_view mask) {
  auto a = parse_ipv4_strict(ip);
  if (!a)
    return std::unexpected("invalid subnet ip '" + std::string(ip) + "': " + std::string(kInvalidIpv4Syntax));
  auto m = parse_ipv4_strict(mask);
  if (!m)
    return std::unexpected("invalid subnet mask '" + std::string(mask) + "': " + std::string(kInvalidIpv4Syntax));
  const int p = std::countl_one(*m);
  const Ipv4 rebuilt = p == 0 ? 0 : static_cast<Ipv4>(0xffffffffULL << (32 - p));
  if (rebuilt != *m)
    return std::unexpected("invalid subnet mask '" + std::string(mask) +
                           "': bits are not a contiguous run of 1s followed by 0s");
  return Parsed{*a, *m, p};
}

}  // namespace

std::expected<HostRange, std::string> subnet_hosts(std::string_view ip, std::string_view mask) {
  auto s = parse_subnet(ip, mask);
  if (!s) return std::unexpected(std::move(s.error()));
  // Needs 64 bits: prefix 0 gives 4294967296, one more than the largest Ipv4 value.
  const std::uint64_t n = std::uint64_t{1} << (32 - s->prefix);
  if (n > kSubnetExpansionCap)
    return std::unexpected("subnet " + std::string(ip) + "/" + std::to_string(s->prefix) + " expands to " +
                           std::to_string(n) + " addresses, over the " + std::to_string(kSubnetExpansionCap) +
                           " cap \xE2\x80\x94 split it into smaller ranges");
  const std::uint64_t network = s->ip & s->mask;
  const std::uint64_t skip = s->prefix <= 30 ? 1 : 0;
  return HostRange{static_cast<Ipv4>(network + skip), n - 2 * skip};
}

std::expected<std::vector<Ipv4>, std::string> expand_subnet(std::string_view ip, std::string_view mask) {
  auto hosts = subnet_hosts(ip, mask);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  std::vector<Ipv4> out;
  out.reserve(static_cast<std::size_t>(hosts->count));
  for (std::uint64_t i = 0; i < hosts->count; ++i) out.push_back(static_cast<Ipv4>(hosts->first + i));
  return out;
}

std::expected<bool, std::string> subnet_contains(Ipv4 address, std::string_view ip, std::string_view mask) {
  auto s = parse_subnet(ip, mask);
  if (!s) return std::unexpected(std::move(s.error()));
  return (address & s->mask) == (s->ip & s->mask);
}

std::optional<std::string> subnet_target_ip_error(std::string_view ip) {
  if (parse_ipv4_strict(ip)) return std::nullopt;
  return "invalid ip '" + std::string(ip) + "': " + std::string(kInvalidIpv4Syntax);
}

std::optional<std::string> subnet_mask_error(std::string_view mask) {
  // With a valid address only the mask can be refused.
  auto parsed = parse_subnet("0.0.0.0", mask);
  if (parsed) return std::nullopt;
  return std::move(parsed.error());
}

}  // namespace corvantis::config_store
