/*
 * Answers list queries over configurations already in memory, and prepares and checks a
 * configuration before it is saved. A query is filtered into pointers, sorted and cut to one page,
 * which is then written as JSON. The page points into the caller's vector, so that vector must
 * stay alive and unchanged until the JSON is written. Normalizing edits its argument in place,
 * while the checks only read and return the first refusal.
 */
#include "discovery/configs_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config_store/discovery_forms.hpp"
#include "config_store/subnet.hpp"
#include "core/text.hpp"
#include "json/write.hpp"
#include "logging/entry.hpp"

namespace corvantis::discovery {

namespace {

constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 500;

// Only the text is lowered here; the needle must arrive lowered, or a capital in it would never
// match.
bool contains_lowered(std::string_view text, const std::string& needle) {
  return logging::to_lower_unicode(text).find(needle) != std::string::npos;
}

bool matches_search(const config_store::DiscoveryConfig& c, const std::string& needle) {
  if (contains_lowered(c.name, needle)) return true;
  for (const auto& s : c.subnets) {
    if (contains_lowered(s.ip, needle) || contains_lowered(s.mask, needle)) return true;
    for (const auto& [name, value] : s.labels)
      if (contains_lowered(value, needle)) return true;
  }
  return false;
}

}  // namespace

DiscoveryConfigPage page_discovery_configs(const std::vector<config_store::DiscoveryConfig>& all,
                                           const DiscoveryConfigsQuery& q) {
  // Stays empty for a search of nothing but white space, which the loop below takes as no search.
  std::string needle;
  if (q.search) {
    const auto trimmed = text::trim_white_space(*q.search);
    if (!trimmed.empty()) needle = logging::to_lower_unicode(trimmed);
  }
  std::vector<const config_store::DiscoveryConfig*> kept;
  kept.reserve(all.size());
  for (const auto& c : all) {
    if (!needle.empty() && !matches_search(c, needle)) continue;
    if (q.enabled && c.enabled != *q.enabled) continue;
    kept.push_back(&c);
  }
  // Disabled configurations come first, and equal ones keep the order of the given list. Any other
  // sort_by, unknown words included, sorts by name.
  if (q.sort_by == "enabled")
    std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return !a->enabled && b->enabled; });
  else
    std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->name < b->name; });
  if (q.sort_dir == "desc") std::reverse(kept.begin(), kept.end());

  DiscoveryConfigPage page;
  page.total = kept.size();
  const std::uint64_t size = q.page_size ? std::clamp<std::uint32_t>(*q.page_size, 1, kMaxPageSize) : kDefaultPageSize;
  // Computed in 64 bits, since a large page number times the size can pass 32 bits. Page 3 of size
  // 3 skips 6; with four kept, the loop adds nothing and the total still says 4.
  const std::uint64_t skip = q.page ? (std::max<std::uint64_t>(*q.page, 1) - 1) * size : 0;
  for (std::uint64_t k = skip; k < kept.size() && k < skip + size; ++k) page.items.push_back(kept[k]);
  return page;
}

std::string discovery_page_json(const DiscoveryConfigPage& page) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i) out.push_back(',');
    json::write_discovery_answer(out, *page.items[i]);
  }
  out += "],\"total\":";
  json::write_u64(out, page.total);
  out.push_back('}');
  return out;
}

void normalize_discovery_config(config_store::DiscoveryConfig& config) {
  config.name = std::string(text::trim_white_space(config.name));
  for (auto& subnet : config.subnets)
    for (auto& auth : subnet.credentials) normalize_snmp_auth(auth);
}

std::optional<std::string> check_subnet_addresses(const std::vector<config_store::SubnetSpec>& subnets) {
  for (std::size_t i = 0; i < subnets.size(); ++i) {
    // The index counts from zero, so a bad mask in the second subnet is reported under
    // "subnets[1].mask: ".
    const std::string at = "subnets[" + std::to_string(i) + "].";
    if (auto bad = config_store::subnet_target_ip_error(subnets[i].ip)) return at + "ip: " + *bad;
    if (auto bad = config_store::subnet_mask_error(subnets[i].mask)) return at + "mask: " + *bad;
  }
  return std::nullopt;
}

std::optional<std::string> check_snmpv3_passphrase(const std::vector<config_store::SubnetSpec>& subnets) {
  for (const auto& subnet : subnets)
    for (const auto& auth : subnet.credentials) {
      const auto* v3 = std::get_if<SnmpV3Credentials>(&auth);
      if (!v3) continue;
      // Judged before the lengths, so a privacy passphrase without authentication gets this
      // refusal however long it is. A user with neither passes.
      if (v3->priv_ && !v3->auth)
        return fmt::format("SNMPv3 user '{}': privacy without authentication (privNoAuth) is not a valid security level",
                           v3->user);
      // size() counts bytes: seven are refused, and four letters of two bytes each pass.
      if (v3->auth && v3->auth->passphrase.size() < kMinSnmpV3Passphrase)
        return fmt::format("SNMPv3 user '{}': auth passphrase must be at least {} characters", v3->user,
                           kMinSnmpV3Passphrase);
      if (v3->priv_ && v3->priv_->passphrase.size() < kMinSnmpV3Passphrase)
        return fmt::format("SNMPv3 user '{}': priv passphrase must be at least {} characters", v3->user,
                           kMinSnmpV3Passphrase);
    }
  return std::nullopt;
}

}  // namespace corvantis::discovery
