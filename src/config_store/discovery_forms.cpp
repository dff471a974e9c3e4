#include "config_store/discovery_forms.hpp"

namespace corvantis::json {

using config_store::DiscoveryOidDetailed;
using config_store::DiscoveryOidSpec;

std::optional<DiscoveryOidSpec> discovery_oid_from_content(const Content& c) {
  std::optional<DiscoveryOidSpec> out;
  if (c.kind == Content::Kind::string) {
    out.emplace(std::in_place_type<std::string>, c.s);
  } else if (c.kind == Content::Kind::object) {
    // Only an object is a detailed spec; an array of its members is no OID form.
    auto detailed = attempt([&] { return read_content<DiscoveryOidDetailed>(c); });
    if (detailed) out.emplace(std::in_place_type<DiscoveryOidDetailed>, std::move(*detailed));
  }
  return out;
}

void Binding<DiscoveryOidSpec>::write(std::string& out, const DiscoveryOidSpec& s) {
  std::visit([&](const auto& v) { write_text(out, v); }, s);
}

Value Binding<DiscoveryOidSpec>::to_value(const DiscoveryOidSpec& s) {
  return std::visit([](const auto& v) { return json::to_value(v); }, s);
}

}  // namespace corvantis::json
