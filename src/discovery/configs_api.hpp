// What the discovery-configuration endpoints decide apart from reading requests and writing
// answers: the listing's search, filter, sort and pages, the preparation of a configuration
// for saving and the SNMPv3 passphrase rules every write must pass. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config_store/discovery_config.hpp"
#include "json/typed.hpp"

namespace corvantis::discovery {

// The query string of the list; every key optional.
struct DiscoveryConfigsQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> search;
  std::optional<bool> enabled;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
};

struct DiscoveryConfigPage {
  std::vector<const config_store::DiscoveryConfig*> items;  // into the list given
  std::uint64_t total = 0;                                  // configurations after search and filter
};

// Search (trimmed, lower-cased, over the name, subnet addresses, masks and label values), the
// `enabled` filter, the sort (name by bytes, or a stable sort by `enabled`), "desc" reversing
// the whole list, and the page (size 50 by default, kept within 1 to 500; page 0 is page 1).
DiscoveryConfigPage page_discovery_configs(const std::vector<config_store::DiscoveryConfig>& all,
                                           const DiscoveryConfigsQuery& query);
// {"items":[...],"total":n}, each item as json::discovery_answer_text writes it.
std::string discovery_page_json(const DiscoveryConfigPage& page);

// The name trimmed and every credential's community or user name trimmed.
void normalize_discovery_config(config_store::DiscoveryConfig& config);

// The first subnet, in order, whose address or mask the scan could not read, refused with
// the field's path: "subnets[{i}].ip: invalid ip '…': …" or "subnets[{i}].mask: invalid subnet
// mask '…': …" (a mask is a dotted quad of contiguous leading ones); none when every subnet
// passes. Stored, such a subnet would only be skipped at every run, its run showing nothing
// queued while the reason went to the log.
std::optional<std::string> check_subnet_addresses(const std::vector<config_store::SubnetSpec>& subnets);

inline constexpr std::size_t kMinSnmpV3Passphrase = 8;
// The first SNMPv3 credential, over the subnets and their credentials in order, that asks for
// privacy without authentication or carries a passphrase shorter than 8 bytes: its refusal
// text; none when every credential passes.
std::optional<std::string> check_snmpv3_passphrase(const std::vector<config_store::SubnetSpec>& subnets);

}  // namespace corvantis::discovery

namespace corvantis::json {
template <>
struct Binding<discovery::DiscoveryConfigsQuery> {
  using T = discovery::DiscoveryConfigsQuery;
  static constexpr std::string_view name = "DiscoveryConfigsQuery";
  static constexpr auto fields =
      std::tuple{optional("page", &T::page),       optional("page_size", &T::page_size),
                 optional("search", &T::search),   optional("enabled", &T::enabled),
                 optional("sort_by", &T::sort_by), optional("sort_dir", &T::sort_dir)};
};
}  // namespace corvantis::json
