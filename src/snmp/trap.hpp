// Received SNMP notifications: what the notification receiver (receiver.hpp) delivers, and
// their conversion into the plain record trap ingest works on, with one text form for OIDs,
// communities and user names and one MetricValue form for every SNMP value type, whatever
// the sender's SNMP version. Pure data and pure functions; safe from any thread.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/metric_value.hpp"
#include "snmp/pdu.hpp"

namespace corvantis::snmp {

enum class NotificationKind : std::uint8_t { V1Trap, V2cTrap, V2cInform, V3Trap, V3Inform };

// Ordered as the levels grow.
enum class SecurityLevel : std::uint8_t { NoAuthNoPriv, AuthNoPriv, AuthPriv };

// One decoded, authenticated notification as the receiver hands it over.
struct Notification {
  NotificationKind kind = NotificationKind::V2cTrap;
  // The community (v1, v2c) or the USM user name (v3), as octets.
  std::string security_name;
  SecurityLevel security_level = SecurityLevel::NoAuthNoPriv;
  boost::asio::ip::udp::endpoint source;
  // v1: the Trap-PDU's own fields; the trap OID is derived from them.
  std::optional<TrapV1Fields> v1;
  // v2c and v3: the value of snmpTrapOID.0.
  Oid trap_oid;
  std::uint32_t uptime = 0;
  // v1: every binding; v2c and v3: the bindings after sysUpTime.0 and snmpTrapOID.0.
  std::vector<VarBind> varbinds;
};

struct TrapCommunity {
  std::string community;
  friend bool operator==(const TrapCommunity&, const TrapCommunity&) = default;
};
struct TrapUsm {
  std::string user;
  SecurityLevel security_level = SecurityLevel::NoAuthNoPriv;
  friend bool operator==(const TrapUsm&, const TrapUsm&) = default;
};
using TrapAuth = std::variant<TrapCommunity, TrapUsm>;

struct ReceivedTrap {
  std::string trap_oid;  // dotted, no leading dot
  TrapAuth auth;
  boost::asio::ip::udp::endpoint source;
  std::map<std::string, MetricValue> varbinds;  // by OID text
  std::uint32_t uptime = 0;                     // TimeTicks
  friend bool operator==(const ReceivedTrap&, const ReceivedTrap&) = default;
};

// The trap OID of an SNMPv1 Trap-PDU: a generic trap g other than 6 is
// "1.3.6.1.6.3.1.1.5.<g+1>", an enterprise-specific one is enterprise.0.specific. The refusal
// is the reason alone.
std::expected<Oid, std::string> v1_trap_oid(const TrapV1Fields& v1);

// Refuses only a trap OID that cannot be formed ("invalid trap OID: <reason>"). A binding
// whose value has no form (noSuch*, endOfMibView) is skipped with a warning; the rest stays.
std::expected<ReceivedTrap, std::string> convert_received_trap(const Notification& notification);

}  // namespace corvantis::snmp
