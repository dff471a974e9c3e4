// IPv4 subnets as operators write them everywhere in the configuration: an address text and a
// dotted mask text. Pure functions; nothing is logged here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <iterator>
#include <vector>

namespace corvantis::config_store {

// An address in host order, the first dotted number as the most significant byte.
using Ipv4 = std::uint32_t;

// The largest block expand_subnet produces addresses for.
inline constexpr std::uint64_t kSubnetExpansionCap = 65536;

// The strict dotted-decimal form: four numbers 0–255 without leading zeros, nothing around.
std::optional<Ipv4> parse_ipv4_strict(std::string_view text);
// The description of a text that parse_ipv4_strict refuses.
inline constexpr std::string_view kInvalidIpv4Syntax = "invalid IPv4 address syntax";
std::string format_ipv4(Ipv4 address);

// The host addresses of the subnet in ascending order: network and broadcast left out up to
// /30, both addresses of a /31, the single address of a /32. Blocks larger than the cap
// (prefixes below /16) are refused, as are bad address and mask texts.
std::expected<std::vector<Ipv4>, std::string> expand_subnet(std::string_view ip, std::string_view mask);

// What expand_subnet would give, without listing it: the first host address and how many
// follow it in ascending order. The same refusals.
struct HostRange {
  Ipv4 first = 0;
  std::uint64_t count = 0;
};
std::expected<HostRange, std::string> subnet_hosts(std::string_view ip, std::string_view mask);

// Whether `address` lies in the subnet's block (every address of it, network and broadcast
// included); fails only on bad ip or mask texts.
std::expected<bool, std::string> subnet_contains(Ipv4 address, std::string_view ip, std::string_view mask);

// The first discovery subnet, walking the configurations and their `subnets` in the order
// given, whose block contains `address`; a copy of it, or none. A subnet with a bad ip or mask
// is passed over. Disabled configurations are searched like any other: filtering is the
// caller's. Works on any configuration type with `subnets` whose elements have `ip` and `mask`.
template <class Configs>
auto find_subnet_spec(const Configs& configs, std::string_view address)
    -> std::optional<std::remove_cvref_t<decltype(std::begin(configs)->subnets.front())>> {
  auto parsed = parse_ipv4_strict(address);
  if (!parsed) return std::nullopt;
  for (const auto& config : configs)
    for (const auto& subnet : config.subnets) {
      auto inside = subnet_contains(*parsed, subnet.ip, subnet.mask);
      if (inside && *inside) return subnet;
    }
  return std::nullopt;
}

// The refusal of a subnet target's ip before it is stored, none when it is an address.
std::optional<std::string> subnet_target_ip_error(std::string_view ip);
// The refusal of a subnet's mask before it is stored, none when it is a dotted quad of
// contiguous leading ones (0.0.0.0 to 255.255.255.255): "invalid subnet mask '…': …".
std::optional<std::string> subnet_mask_error(std::string_view mask);

}  // namespace corvantis::config_store
