// Store initialisation: the process's databases opened once at start-up, and one shared store
// object per store interface over the database its data domain is routed to. The `Stores`
// record is the only way the rest of the process reaches a database; loops, worker pools and
// the HTTP application get clones of its handles. Every store is safe for concurrent use
// through its shared handle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alerts/store.hpp"
#include "assistant/store.hpp"
#include "auth/store.hpp"
#include "bootstrap/config.hpp"
#include "config_store/discovery_config.hpp"
#include "config_store/group_alert_rules.hpp"
#include "config_store/maintenance_windows.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/notification_rules.hpp"
#include "config_store/settings_store.hpp"
#include "config_store/topology_rules.hpp"
#include "topology/store.hpp"
#include "core/secret.hpp"
#include "db/registry.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "journal/store.hpp"
#include "logging/store.hpp"
#include "profiles/reload.hpp"
#include "profiles/store.hpp"
#include "queue/store.hpp"

namespace corvantis::agent {

// The shared store handles, in their fixed order. A store that does not exist yet has no
// field; its subsystem adds the field at its place in this order and one line to
// init_stores:
//   queue, devices, metrics, profiles, discovery_configs, logs, settings, alerts, auth,
//   journal, maintenance_windows, notification_rules, notification_channels, topology_rules,
//   topology, group_alert_rules, assistant
// `auth`, `journal`, `notification_channels` and `assistant` live on the database of the
// `settings` domain.
struct Stores {
  std::shared_ptr<queue::QueueStore> queue;
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  // The addresses of the known devices (the device store's listing), for the profile
  // reload's re-check.
  profiles::DeviceAddressLister device_addresses;
  profiles::ProfileStoreHandle profiles;
  config_store::DiscoveryConfigStoreHandle discovery_configs;
  std::shared_ptr<logging::LogStore> logs;
  config_store::SettingsStoreHandle settings;
  alerts::AlertStoreHandle alerts;
  auth::AuthStoreHandle auth;
  journal::JournalStoreHandle journal;
  config_store::MaintenanceWindowStoreHandle maintenance_windows;
  config_store::NotificationRuleStoreHandle notification_rules;
  config_store::NotificationChannelStoreHandle notification_channels;
  config_store::TopologyRuleStoreHandle topology_rules;
  topology::TopologyStoreHandle topology;
  config_store::GroupAlertRuleStoreHandle group_alert_rules;
  assistant::AssistantStoreHandle assistant;
};

// The job-pool check of start-up: the configured database the `jobs` domain is routed to
// (none for the implicit in-memory one) against the sum of the ten `concurrency` keys.
struct PoolShortfall {
  std::string database;
  std::uint32_t pool_max_connections = 0;  // as used in the comparison: 64 when unset
  std::uint64_t concurrency_sum = 0;
  friend bool operator==(const PoolShortfall&, const PoolShortfall&) = default;
};
// The shortfall when the sum is strictly greater than the pool of the first entry of that
// name (byte for byte); none when the check is skipped or the pool is large enough.
std::optional<PoolShortfall> job_pool_shortfall(const bootstrap::Config& config,
                                                std::optional<std::string_view> jobs_database);

// What connecting needs beyond the configuration: the schema migrations of every SQL
// database and the CQL session of every Cassandra entry.
db::ConnectOptions store_connect_options(boost::asio::any_io_executor executor);

// Connects and migrates every database a domain uses, reports the secret key and the job
// pool (log events only), creates the Cassandra and ClickHouse schemas of the domains routed
// there, and builds the stores. Failures carry their step's context ("connecting to
// configured databases", "ensuring Cassandra schema for the ... domain", "ensuring ClickHouse
// schema for the logs domain"); the caller adds "initializing stores".
boost::asio::awaitable<Stores> init_stores(const bootstrap::Config& config);

}  // namespace corvantis::agent
