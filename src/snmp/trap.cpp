/*
 * Converts a received notification into the record that trap ingest uses. The trap OID is taken as
 * given, or built by v1_trap_oid when the v1 fields are present, and failure there refuses the
 * whole notification. The security name becomes text in a community or USM record, and each
 * binding is rendered and then mapped to a metric value, with unrenderable ones logged and left
 * out.
 */
#include "snmp/trap.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "snmp/client.hpp"

namespace corvantis::snmp {

namespace {

using logging::field;
constexpr std::string_view kTarget = "corvantis_snmp::trap";

// Gives the same result as snmp_value_to_metric_value in table.cpp for each type, so polled and
// trapped values stay comparable as long as the two agree.
MetricValue to_metric_value(const SnmpValue& v) {
  return std::visit(
      [](const auto& x) -> MetricValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SnmpValue::Integer>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, SnmpValue::Text> || std::is_same_v<T, SnmpValue::Oid>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, SnmpValue::Counter>) {
          // Counter64 above the signed range wraps, as the stored integer type is signed.
          return static_cast<std::int64_t>(x.value);
        } else if constexpr (std::is_same_v<T, SnmpValue::Gauge> || std::is_same_v<T, SnmpValue::TimeTicks>) {
          return static_cast<std::int64_t>(x.value);
        } else {
          return false;
        }
      },
      v.value);
}

}  // namespace

std::expected<Oid, std::string> v1_trap_oid(const TrapV1Fields& v1) {
  if (v1.generic_trap == 6) {
    // Both range checks come before the cast to 32 bits below, which would otherwise wrap without
    // notice.
    if (v1.specific_trap < 0) return std::unexpected(std::string("specific_trap cannot be negative"));
    if (v1.specific_trap > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(std::string("specific_trap overflow"));
    Oid oid = v1.enterprise;
    // Enterprise 1.3.6.1.4.1.9999 with specific trap 3 gives 1.3.6.1.4.1.9999.0.3.
    oid.push_back(0);
    oid.push_back(static_cast<std::uint32_t>(v1.specific_trap));
    return oid;
  }
  if (v1.generic_trap < 0) return std::unexpected(std::string("generic_trap cannot be negative"));
  // The maximum itself is refused too, because the value is incremented below: generic trap 2 ends
  // in 3.
  if (v1.generic_trap >= std::numeric_limits<std::int32_t>::max())
    return std::unexpected(std::string("generic_trap overflow"));
  return Oid{1, 3, 6, 1, 6, 3, 1, 1, 5, static_cast<std::uint32_t>(v1.generic_trap + 1)};
}

std::expected<ReceivedTrap, std::string> convert_received_trap(const Notification& n) {
  ReceivedTrap out;
  // The presence of the v1 fields decides here, not n.kind.
  if (n.v1) {
    auto oid = v1_trap_oid(*n.v1);
    if (!oid) return std::unexpected("invalid trap OID: " + oid.error());
    out.trap_oid = format_oid(*oid);
  } else {
    out.trap_oid = format_oid(n.trap_oid);
  }
  std::string name = text::to_utf8_lossy(n.security_name);
  if (n.kind == NotificationKind::V3Trap || n.kind == NotificationKind::V3Inform) {
    out.auth = TrapUsm{std::move(name), n.security_level};
  } else {
    out.auth = TrapCommunity{std::move(name)};
  }
  for (const auto& vb : n.varbinds) {
    auto rendered = render_snmp_value(vb.value);
    if (!rendered) {
      CORVANTIS_LOG_WARN(kTarget, "trap varbind failed to convert — skipping this field, keeping the rest of the packet",
                         field("oid", format_oid(vb.oid)), field("error", rendered.error()));
      continue;
    }
    // When an OID is bound twice, the later value replaces the earlier one.
    out.varbinds.insert_or_assign(format_oid(vb.oid), to_metric_value(*rendered));
  }
  out.source = n.source;
  out.uptime = n.uptime;
  return out;
}

}  // namespace corvantis::snmp
