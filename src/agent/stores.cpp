/*
 * Turns the storage configuration into the shared store handles of the process. init_stores
 * connects the registry first, with options whose hook opens the Cassandra sessions, then logs the
 * state of the secret key and of the job pool. Next it picks the store class for metrics, alerts
 * and logs by the kind of database each domain resolves to. Order matters from there, because the
 * device store is built from the metric, alert and topology handles. A connect or schema failure
 * throws and no record is returned, while an unusable key or a small pool only yields a log event.
 */
#include "agent/stores.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "agent/texts.hpp"
#include "alerts/cassandra_store.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/log_store.hpp"
#include "clickhouse/schema.hpp"
#include "config_store/read_cache.hpp"
#include "core/attempt.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "cql/schema.hpp"
#include "cql/session.hpp"
#include "devices/cassandra_metric_store.hpp"
#include "logging/log.hpp"
#include "log_store/sql_store.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::agent {

namespace asio = boost::asio;

namespace {

// The session the connect hook opened for a Cassandra entry.
std::shared_ptr<cql::Session> cql_session(const db::CassandraConnection& c) {
  // The downcast is unchecked. It holds because the open_cassandra hook below creates a
  // cql::Session for each entry, so a hook that returned another session type would make this
  // undefined behaviour.
  return std::static_pointer_cast<cql::Session>(c.session);
}

std::shared_ptr<clickhouse::Client> clickhouse_client(asio::any_io_executor executor,
                                                      const db::ClickHouseConnection& c) {
  clickhouse::ClientOptions options;
  options.url = c.url;
  options.database = c.database;
  options.username = c.user;
  if (c.password) options.password = Secret(*c.password);
  return std::make_shared<clickhouse::Client>(std::move(options), std::make_shared<http::HttpClient>(std::move(executor)));
}

// Reached when a domain resolves to an alternative its branch has no store for, such as ClickHouse
// for alerts or Cassandra for logs. Being [[noreturn]], it lets the callers leave the handle unset
// on that path.
[[noreturn]] void broken_routing(Domain domain) {
  db::abort_on_broken_invariant("domain " + std::string(as_str(domain)) +
                                 " resolved to a database kind that configuration validation refuses for it");
}

// Three outcomes: a usable key logs at info, a key that is not set logs nothing, and any other
// error logs a warning with its message. None of them stops start-up.
void report_secret_key(const std::expected<secret::CipherHandle, secret::SecretError>& key) {
  if (key) {
    CORVANTIS_LOG_INFO(texts::kTarget, texts::kSecretKeyConfigured);
  } else if (key.error().kind() != secret::SecretError::Kind::KeyNotSet) {
    CORVANTIS_LOG_WARN(texts::kTarget, fmt::format(fmt::runtime(texts::kSecretKeyInvalid), key.error().message()));
  }
}

void report_job_pool(const bootstrap::Config& config, const db::ConnectionRegistry& registry) {
  const auto shortfall = job_pool_shortfall(config, registry.configured_name_for(Domain::Jobs));
  if (!shortfall) return;
  // fmt::runtime turns off the compile-time check of the format text, so the placeholders of
  // kPoolTooSmall must match these three arguments in order: database, pool size, sum.
  CORVANTIS_LOG_WARN(texts::kTarget,
                     fmt::format(fmt::runtime(texts::kPoolTooSmall), shortfall->database,
                                 shortfall->pool_max_connections, shortfall->concurrency_sum),
                     field("database", shortfall->database),
                     field("pool_max_connections", shortfall->pool_max_connections),
                     field("concurrency_sum", shortfall->concurrency_sum));
}

}  // namespace

std::optional<PoolShortfall> job_pool_shortfall(const bootstrap::Config& config,
                                                std::optional<std::string_view> jobs_database) {
  if (!jobs_database) return std::nullopt;
  const auto* entry = config.storage.find(*jobs_database);
  // A name without an entry skips the check instead of failing; "main" does not match an entry
  // called "Main".
  if (!entry) return std::nullopt;
  PoolShortfall s{entry->name, entry->effective_pool_max_connections(), config.concurrency.total()};
  // Equality is enough: a sum of 65 over an unset pool (64) is returned as {name, 64, 65}, while
  // 64 over 64 gives nothing.
  if (s.concurrency_sum <= s.pool_max_connections) return std::nullopt;
  return s;
}

db::ConnectOptions store_connect_options(asio::any_io_executor executor) {
  db::ConnectOptions options = migration::connect_options();
  // The hook holds its own copy of the executor and takes the connection by value, so the
  // coroutine frame owns `c` across the suspension in connect().
  options.open_cassandra = [executor](db::CassandraConnection c) -> asio::awaitable<std::shared_ptr<db::CassandraSession>> {
    cql::SessionOptions o;
    o.contact_point = c.contact_point;
    // Credentials need both halves; a username without a password connects as if neither were set.
    if (c.username && c.password) o.credentials = cql::Credentials{*c.username, *c.password};
    auto session = cql::Session::create(executor, std::move(o));
    // Connecting before returning means the registry receives only open sessions, and a failure
    // surfaces in init_stores as a failure of the connect step.
    co_await session->connect();
    co_return std::shared_ptr<db::CassandraSession>(std::move(session));
  };
  return options;
}

asio::awaitable<Stores> init_stores(const bootstrap::Config& config) {
  const auto executor = co_await asio::this_coro::executor;

  // A named local, so the hook's closure, where the coroutine finds its executor, outlives the
  // connect call awaited next.
  const db::ConnectOptions options = store_connect_options(executor);
  // attempt() hands the failure back as a value, so the step's context can be added before it is
  // thrown on.
  auto connected = co_await attempt(db::ConnectionRegistry::connect(config.storage, options));
  if (!connected) throw std::move(connected.error()).context(std::string(texts::kConnectingDatabases));
  const db::ConnectionRegistry& registry = *connected;
  CORVANTIS_LOG_INFO(texts::kTarget, texts::kStorageConnected);

  const auto key_result = secret::key_from_env();
  report_secret_key(key_result);
  // An unset and an invalid key both become null here, and the stores that take a key are built
  // with that null or, for devices, without one.
  const secret::CipherHandle key = key_result ? *key_result : nullptr;

  report_job_pool(config, registry);

  Stores stores;

  // Metric store, then alert store. On Cassandra each domain's schema is ensured first; two
  // domains on one Cassandra database share its one session.
  if (const auto c = registry.for_domain(Domain::DeviceMetrics); auto* cassandra = std::get_if<db::CassandraConnection>(&c)) {
    auto session = cql_session(*cassandra);
    // Awaited before the store exists, so a refused statement ends start-up. When alerts share
    // this entry, the second schema run uses the same keyspace on the same session.
    co_await cql::ensure_metric_schema(*session, cassandra->keyspace);
    stores.metrics = devices::CassandraMetricStore::create(std::move(session));
  } else if (const auto* sql = std::get_if<db::Database>(&c)) {
    stores.metrics = devices::SqlMetricStore::create(*sql);
  } else {
    broken_routing(Domain::DeviceMetrics);
  }

  if (const auto c = registry.for_domain(Domain::Alerts); auto* cassandra = std::get_if<db::CassandraConnection>(&c)) {
    auto session = cql_session(*cassandra);
    co_await cql::ensure_alert_schema(*session, cassandra->keyspace);
    stores.alerts = alerts::CassandraAlertStore::create(std::move(session));
  } else if (const auto* sql = std::get_if<db::Database>(&c)) {
    stores.alerts = alerts::SqlAlertStore::create(*sql);
  } else {
    broken_routing(Domain::Alerts);
  }

  // Log store.
  {
    const auto c = registry.for_domain(Domain::Logs);
    if (const auto* sql = std::get_if<db::Database>(&c)) {
      stores.logs = std::make_shared<log_store::SqlLogStore>(*sql);
    } else if (const auto* ch = std::get_if<db::ClickHouseConnection>(&c)) {
      auto client = clickhouse_client(executor, *ch);
      // The schema request and the store use the same client, which is moved into the store only
      // after the table has been ensured.
      co_await clickhouse::ensure_log_schema(*client);
      stores.logs = std::make_shared<clickhouse::ClickHouseLogStore>(std::move(client));
    } else {
      broken_routing(Domain::Logs);
    }
  }

  // The remaining stores, in this order; building one sends nothing and cannot fail.
  {
    // Deleting a device deletes its metrics, then its alerts.
    devices::DeviceCleanup delete_alerts = [alerts = stores.alerts](devices::Uuid id) -> asio::awaitable<void> {
      // `alerts` lives in the closure and not in the coroutine frame, so the DeviceCleanup has to
      // outlive every run it starts.
      co_await alerts->delete_device_alerts(id);
    };
    devices::SqlDeviceStore built(registry.sql_for(Domain::Devices), stores.metrics, std::move(delete_alerts));
    // ... and its topology rows under every rule.
    stores.topology = topology::SqlTopologyStore::create(registry.sql_for(Domain::Topology));
    // `ready` is only a reference and is used up inside this block, so it stays valid even if it
    // refers to `built` itself.
    devices::SqlDeviceStore&& ready =
        std::move(built).with_topology_store([topology = stores.topology](devices::Uuid id) -> asio::awaitable<void> {
          co_await topology->delete_device_topology(id);
        });
    stores.devices = key ? std::make_shared<devices::SqlDeviceStore>(std::move(ready).with_secret_key(key))
                         : std::make_shared<devices::SqlDeviceStore>(std::move(ready));
  }
  // The listing runs on the store through `this`; the lister, kept as long as the process
  // runs, holds the handle that keeps the store alive.
  stores.device_addresses = [devices = stores.devices] { return devices->list_addresses(); };
  stores.profiles = profiles::SqlProfileStore::create(registry.sql_for(Domain::Profiles));
  // The configuration that every poll and evaluation job reads is answered from memory between
  // writes (config_store/read_cache.hpp); every write goes through these same handles.
  stores.discovery_configs = std::make_shared<config_store::CachingDiscoveryConfigStore>(
      config_store::SqlDiscoveryConfigStore::create(registry.sql_for(Domain::DiscoveryConfigs), key));
  stores.maintenance_windows = std::make_shared<config_store::CachingMaintenanceWindowStore>(
      config_store::SqlMaintenanceWindowStore::create(registry.sql_for(Domain::MaintenanceWindows)));
  stores.notification_rules = config_store::SqlNotificationRuleStore::create(registry.sql_for(Domain::Notifications));
  stores.notification_channels =
      config_store::SqlNotificationChannelStore::create(registry.sql_for(Domain::Settings), key);
  stores.settings = std::make_shared<config_store::CachingSettingsStore>(
      config_store::SqlSettingsStore::create(registry.sql_for(Domain::Settings), key));
  stores.journal = journal::SqlJournalStore::create(registry.sql_for(Domain::Settings));
  stores.topology_rules = std::make_shared<config_store::CachingTopologyRuleStore>(
      config_store::SqlTopologyRuleStore::create(registry.sql_for(Domain::Topology)));
  stores.group_alert_rules = config_store::SqlGroupAlertRuleStore::create(registry.sql_for(Domain::GroupAlerts));
  // Uses the domain whose pool report_job_pool compared with the concurrency sum above.
  stores.queue = std::make_shared<queue::SqlQueueStore>(registry.sql_for(Domain::Jobs));
  stores.auth = auth::SqlAuthStore::create(registry.sql_for(Domain::Settings));
  stores.assistant = assistant::SqlAssistantStore::create(registry.sql_for(Domain::Settings));
  co_return stores;
}

}  // namespace corvantis::agent
