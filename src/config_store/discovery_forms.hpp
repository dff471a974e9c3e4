// The JSON forms of discovery configurations, shared by the store's columns, the API's bodies
// and answers and the journal: records written in declared member order as text and with
// sorted keys as JSON values, read with their defaults. Schedules and credentials use the
// shared forms of json/core_forms.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config_store/discovery_config.hpp"
#include "json/core_forms.hpp"
#include "json/typed.hpp"

namespace corvantis::json {

template <>
struct Binding<config_store::DiscoveryOidDetailed> {
  static constexpr std::string_view name = "variant DiscoveryOidSpec::Detailed";
  static constexpr auto fields = std::tuple{
      required("oid", &config_store::DiscoveryOidDetailed::oid),
      optional("columns", &config_store::DiscoveryOidDetailed::columns),
  };
};

// The alternatives of an OID spec tried on buffered content: a string is the plain form, an
// object the detailed one; nothing when neither reads.
std::optional<config_store::DiscoveryOidSpec> discovery_oid_from_content(const Content& c);

// Untagged: a JSON string, or the detailed object.
template <>
struct Binding<config_store::DiscoveryOidSpec> {
  static constexpr bool custom = true;
  static constexpr std::string_view name = "DiscoveryOidSpec";
  template <class In>
  static config_store::DiscoveryOidSpec read(In& in) {
    return read_untagged<config_store::DiscoveryOidSpec>(
        in, name, [](const Content& c) { return discovery_oid_from_content(c); });
  }
  static void write(std::string& out, const config_store::DiscoveryOidSpec& s);
  static Value to_value(const config_store::DiscoveryOidSpec& s);
};

template <>
struct Binding<config_store::SubnetSpec> {
  using S = config_store::SubnetSpec;
  static constexpr std::string_view name = "SubnetSpec";
  static constexpr auto fields = std::tuple{
      required("ip", &S::ip),
      required("mask", &S::mask),
      defaulted("port", &S::port, [] { return std::uint16_t{161}; }),
      defaulted("credentials", &S::credentials),
      defaulted("oids", &S::oids),
      defaulted("labels", &S::labels),
      // Null or left out is none, and an array that ends before them leaves them none too.
      defaulted("snmp_timeout_ms", &S::snmp_timeout_ms),
      defaulted("snmp_retries", &S::snmp_retries),
      defaulted("create_dead_devices", &S::create_dead_devices),
  };
};

template <>
struct Binding<config_store::DiscoveryConfig> {
  using D = config_store::DiscoveryConfig;
  static constexpr std::string_view name = "DiscoveryConfig";
  static constexpr auto fields = std::tuple{
      required("name", &D::name),
      defaulted("enabled", &D::enabled, [] { return true; }),
      required("schedule", &D::schedule),
      defaulted("subnets", &D::subnets),
  };
};

// A configuration as the endpoints answer it: its text form with every secret written as ""
// (config_store::without_secrets), and each stored credential that cannot be opened in its
// stored place among its subnet's credentials, with its non-secret members and the member
// "unreadable" set to true, so a reader sees that it exists and must be entered again.
std::string discovery_answer_text(const config_store::DiscoveryConfig& config);
void write_discovery_answer(std::string& out, const config_store::DiscoveryConfig& config);

}  // namespace corvantis::json
