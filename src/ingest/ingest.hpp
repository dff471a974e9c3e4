// Trap and syslog ingest: each accepted notification or syslog message becomes a row of one
// binding metric of the sending device. The sender is resolved to a registered device (an
// IPv4-mapped IPv6 source counts as its IPv4 address), a trap's authentication is checked
// against the device's negotiated SNMP credentials, the first binding of the device's profile
// that declares the trap OID (or whose filters and pattern admit the syslog message) is chosen,
// the row key comes from the variant's key expression, and the row is written through
// write_binding_row. Whatever cannot be attributed is dropped with a log event; store and
// key-expression failures fail the one packet. Functions may run on any number of workers at
// once; the contexts they take are shared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/types.hpp"
#include "ingest/binding.hpp"
#include "ingest/context.hpp"
#include "ingest/syslog.hpp"
#include "profiles/document.hpp"
#include "snmp/trap.hpp"

namespace corvantis::ingest {

// The address as devices are registered: IPv4 dotted, IPv6 compressed, an IPv4-mapped IPv6
// address as its IPv4 form.
std::string source_ip_text(const boost::asio::ip::address& address);

// Community against community (the texts alone, not the version), or the same USM user at
// authNoPriv or authPriv; any other pairing fails.
bool trap_auth_matches(const snmp::TrapAuth& trap, const SnmpAuth& device);

struct TrapBindingMatch {
  std::string binding;
  const profiles::TrapEventSpec* variant = nullptr;
};
// The first variant, bindings by name and variants in order, whose trap OID is the one given.
std::optional<TrapBindingMatch> find_trap_binding(const std::map<std::string, profiles::TrapSpec>& bindings,
                                                  std::string_view trap_oid);
// The variant's columns the notification carries, by column name.
Columns collect_declared_varbinds(const profiles::TrapEventSpec& variant,
                                  const std::map<std::string, MetricValue>& varbinds);
// The key expression without surrounding white space; none when absent or blank.
std::optional<std::string> key_expression_text(const std::optional<std::string>& key_expression);

// Succeeds when written or dropped; throws the store's, the binding write's or the key
// expression's error.
boost::asio::awaitable<void> ingest_trap(TrapIngestContext& context, snmp::ReceivedTrap trap);

struct SyslogBindingMatch {
  std::string binding;
  const profiles::SyslogEventSpec* variant = nullptr;
  Columns groups;  // named groups that took part, as text
};
// The first variant, bindings by name and variants in order, whose severity and facility
// filters admit the message and whose pattern is found in its text.
std::optional<SyslogBindingMatch> match_syslog_bindings(const std::map<std::string, profiles::SyslogSpec>& bindings,
                                                        PatternCache& cache, const SyslogMessage& message);
// The groups with "severity", "facility" and "hostname" set over them.
Columns syslog_row_columns(Columns groups, const SyslogMessage& message);

boost::asio::awaitable<void> ingest_syslog(SyslogIngestContext& context, SyslogMessage message);

}  // namespace corvantis::ingest
