// The trap and syslog listeners: long-running tasks that receive UDP datagrams, drop those
// whose source is not allowed or exceeds its rate, and pass the rest through a bounded channel
// (1024 entries) to max(ingest_concurrency, 1) ingest workers. The trap listener rebuilds its
// SNMP receiver when the SNMPv3 users of the inventory change; the syslog listener binds once.
// Each task owns its socket and channel; the context is shared with the workers and the sweep.
// A stop request ends the listener, which closes its channel so the workers end too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/config.hpp"
#include "config_store/settings_store.hpp"
#include "ingest/context.hpp"

namespace corvantis::ingest {

// Every device's usm_v3 credentials (enabled or not) by user name, a later device replacing an
// earlier one's; ordered by name. Throws the store's error.
boost::asio::awaitable<std::vector<std::pair<std::string, SnmpV3Credentials>>> collect_snmpv3_trap_users(
    devices::DeviceStore& devices);

// How long the trap listener waits before it tries again to build its receiver, how long a
// quiet socket lets it go before it re-reads the SNMPv3 users, and how often one sender's
// undecodable traps are logged (the others within that time are counted, and the count is
// logged with its next one). Tests shorten them.
struct TrapListenerTimings {
  std::chrono::steady_clock::duration retry = std::chrono::seconds(30);
  std::chrono::steady_clock::duration recheck = std::chrono::seconds(30);
  std::chrono::steady_clock::duration error_log_window = std::chrono::minutes(1);
};

boost::asio::awaitable<void> run_trap_listener(bootstrap::SnmpTrapConfig config,
                                               config_store::SettingsStoreHandle settings,
                                               std::shared_ptr<TrapIngestContext> context, std::stop_token stop,
                                               TrapListenerTimings timings = {});

boost::asio::awaitable<void> run_syslog_listener(bootstrap::SyslogConfig config,
                                                 std::shared_ptr<SyslogIngestContext> context, std::stop_token stop);

}  // namespace corvantis::ingest
