#include "agent/startup.hpp"

#include <boost/asio/this_coro.hpp>

#include <stop_token>

#include "agent/first_admin.hpp"
#include "agent/runtime.hpp"
#include "agent/stores.hpp"
#include "agent/tasks.hpp"
#include "agent/texts.hpp"
#include "alerting/hydration.hpp"
#include "bootstrap/config.hpp"
#include "core/attempt.hpp"
#include "core/error.hpp"
#include "http/dashboard.hpp"
#include "logging/log.hpp"
#include "logging/store.hpp"
#include "web/routes.hpp"

namespace corvantis::agent {

namespace asio = boost::asio;

namespace {

// Awaits `op`; a failure gets `context` as its outermost message.
template <class T>
asio::awaitable<T> in_step(std::string_view context, asio::awaitable<T> op) {
  auto done = co_await attempt(std::move(op));
  if (!done) throw std::move(done.error()).context(std::string(context));
  co_return *std::move(done);
}

// The periods of the loops live in the `poll_intervals` settings document; the file's section
// only seeds it on the first start. A stored document that cannot be read fails the start
// rather than silently running on defaults.
asio::awaitable<void> ensure_poll_intervals(config_store::SettingsStore& settings,
                                            const bootstrap::PollIntervalsConfig& from_file) {
  const auto stored = co_await in_step(texts::kReadingPollIntervals, settings.get_poll_intervals());
  if (stored) co_return;
  co_await in_step(texts::kSeedingPollIntervals, settings.set_poll_intervals(from_file));
  CORVANTIS_LOG_INFO(texts::kTarget, texts::kSeededPollIntervals);
}

web::AppState app_state(const Stores& stores, const SharedRuntime& runtime, const logging::LoggingHandles& logging) {
  web::AppState s;
  s.queue = stores.queue;
  s.alert_state = runtime.alert_state;
  s.alerts = stores.alerts;
  s.workers = runtime.workers;
  s.log_buffer = logging.log_buffer;
  s.profiles = stores.profiles;
  s.profile_set = runtime.profile_set;
  s.discovery_configs = stores.discovery_configs;
  s.devices = stores.devices;
  s.metrics = stores.metrics;
  s.device_addresses = stores.device_addresses;
  s.settings = stores.settings;
  s.auth = stores.auth;
  s.journal = stores.journal;
  s.maintenance_windows = stores.maintenance_windows;
  s.notification_rules = stores.notification_rules;
  s.notification_channels = stores.notification_channels;
  s.topology_rules = stores.topology_rules;
  s.topology = stores.topology;
  s.group_alert_rules = stores.group_alert_rules;
  s.assistant = stores.assistant;
  s.login_limiter = runtime.login_limiter;
  s.operator_action_lock = std::make_shared<AsyncMutex>();
  return s;
}

// The active alerts of the store become the engine's active records before any worker runs,
// so an alert that outlived a restart is neither announced nor stored a second time.
asio::awaitable<void> hydrate_alert_state(const Stores& stores, alerting::AlertStateStore& state) {
  const std::size_t count =
      co_await in_step(texts::kHydratingAlerts, alerting::hydrate_alert_state(*stores.alerts, state));
  CORVANTIS_LOG_INFO(texts::kTarget, texts::kHydratedAlerts, field("count", static_cast<std::uint64_t>(count)));
}

// The first administrator, only while no user exists. Its password comes from the environment
// and is never logged; a later start finds the user and reads nothing.
asio::awaitable<void> ensure_first_admin(auth::AuthStore& store) {
  const std::uint64_t users = co_await in_step(texts::kCheckingUsers, store.has_users());
  if (users != 0) co_return;
  std::string password = with_context(texts::kProvisioningAdmin, [] { return bootstrap_first_admin(); });
  auto create = store.create_user(kFirstAdminName, std::move(password), true, true, std::nullopt);
  (void)co_await in_step(texts::kCreatingAdmin, std::move(create));
  CORVANTIS_LOG_WARN(texts::kTarget, texts::kCreatedFirstAdmin, field("username", kFirstAdminName));
}

// Communities stored in clear by an earlier version are sealed once a key is set, before
// anything reads them; a later start finds them sealed and changes nothing. Only with the key
// that opens what is already sealed, in either table: a mistyped key would seal them where the
// right one can never open them again, so then nothing is sealed and the start goes on.
asio::awaitable<void> seal_clear_communities(const Stores& stores) {
  secret::KeyCheck key = co_await in_step(texts::kSealingCommunities, stores.devices->check_key());
  const secret::KeyCheck subnets_key =
      co_await in_step(texts::kSealingCommunities, stores.discovery_configs->check_key());
  key += subnets_key;
  if (!key.opens_all()) {
    CORVANTIS_LOG_ERROR(texts::kTarget, texts::kSealingRefused, field("unopened", key.unopened),
                        field("opened", key.opened));
    co_return;
  }
  const std::uint64_t devices =
      co_await in_step(texts::kSealingCommunities, stores.devices->seal_clear_communities());
  if (devices > 0)
    CORVANTIS_LOG_INFO(texts::kTarget, texts::kSealedCommunities, field("table", "devices"), field("count", devices));
  const std::uint64_t subnets =
      co_await in_step(texts::kSealingCommunities, stores.discovery_configs->seal_clear_communities());
  if (subnets > 0)
    CORVANTIS_LOG_INFO(texts::kTarget, texts::kSealedCommunities, field("table", "discovery_subnets"),
                       field("count", subnets));
}

}  // namespace

// What the background work is handed by reference: the configuration, the stores, the shared
// runtime and clients, the task group and the context naming them all. The process entry
// keeps it (StartupProgress::serving) past the stop of the runtime: when the start fails after
// tasks were spawned (a dashboard address that cannot be bound), those tasks still run until
// the runtime stops, while the start-up task's own frame is already gone.
struct ServingObjects {
  ServingObjects(bootstrap::Config c, Stores s, SharedRuntime r, SharedClients cl, asio::any_io_executor executor)
      : config(std::move(c)),
        stores(std::move(s)),
        runtime(std::move(r)),
        clients(std::move(cl)),
        tasks(executor),
        background{config,
                   stores,
                   runtime,
                   clients,
                   tasks,
                   process_lifetime.get_token(),
                   nullptr} {}
  ServingObjects(const ServingObjects&) = delete;
  ServingObjects& operator=(const ServingObjects&) = delete;

  const bootstrap::Config config;
  const Stores stores;
  const SharedRuntime runtime;
  const SharedClients clients;
  // Background work lives as long as the process; nothing asks it to stop.
  queue::TaskGroup tasks;
  const std::stop_source process_lifetime;
  // Its lifecycle is set right after construction, before any task or handler is made.
  BackgroundContext background;
};

asio::awaitable<void> async_main(StartupProgress& progress) {
  // The context names the default file whatever CONFIG_FILE says; the cause names the path.
  bootstrap::Config config = with_context(texts::kLoadingConfig, [] { return bootstrap::Config::load(); });

  progress.logging = logging::init_logging(config.logging);

  if (!config.server.enable_rest && !config.server.enable_webui) {
    CORVANTIS_LOG_WARN(texts::kTarget, texts::kBothSwitchesOff);
  }

  const auto executor = co_await asio::this_coro::executor;
  Stores stores = co_await in_step(texts::kInitializingStores, init_stores(config));

  // First task of the process: from here on, what was logged since logging started and
  // everything later reaches the log store.
  logging::spawn_log_persister(executor, std::move(progress.logging->log_rx), stores.logs);

  co_await ensure_poll_intervals(*stores.settings, config.poll_intervals);

  co_await ensure_first_admin(*stores.auth);

  co_await seal_clear_communities(stores);

  auto loaded = co_await in_step(texts::kLoadingProfiles, stores.profiles->list());
  CORVANTIS_LOG_INFO(texts::kTarget, texts::kLoadedProfiles, field("count", loaded.size()));

  SharedRuntime shared;
  shared.profile_set = profiles::build_profile_set(std::move(loaded));
  shared.alert_engine = dsl::build_alert_engine();
  shared.topology_engine = dsl::build_engine();
  shared.group_correlator = std::make_shared<alerting::SnapshotCorrelator>(
      stores.topology_rules, stores.topology, stores.group_alert_rules, stores.alerts);
  co_await hydrate_alert_state(stores, *shared.alert_state);
  shared.login_limiter = std::make_shared<auth::LoginRateLimiter>(config.login_rate_limit);
  shared.chains = chains::DeviceChains::create(stores.queue, executor);
  ingest::IngestStores ingest_stores;
  ingest_stores.devices = stores.devices;
  ingest_stores.metrics = stores.metrics;
  ingest_stores.queue = stores.queue;
  ingest_stores.profile_set = shared.profile_set;
  ingest_stores.engine = shared.alert_engine;
  shared.trap_ingest =
      std::make_shared<ingest::TrapIngestContext>(ingest_stores, config.snmp_trap.rate_limit_per_source_per_sec);
  shared.syslog_ingest =
      std::make_shared<ingest::SyslogIngestContext>(ingest_stores, config.syslog.rate_limit_per_source_per_sec);
  shared.fan_out = notification_fan_out(stores);

  SharedClients clients;
  clients.snmp = snmp::make_snmp_client();
  clients.pinger = with_context(texts::kCreatingPinger, [&] { return ping::IcmpPinger::create(executor); });
  clients.service_checker =
      with_context(texts::kCreatingServiceChecker, [&] { return checks::make_service_checker(executor); });
  clients.ssh = std::make_shared<ssh::SshExecutor>();
  clients.notifier = with_context(texts::kCreatingNotifier, [&] { return notify::new_notifier(executor); });

  progress.serving = std::make_shared<ServingObjects>(std::move(config), std::move(stores), std::move(shared),
                                                      std::move(clients), executor);
  ServingObjects& serving = *progress.serving;
  serving.background.lifecycle = device_lifecycle(serving.background);
  const BackgroundContext& background = serving.background;
  queue::start_reclaim(serving.tasks, serving.stores.queue, serving.config.reclaim, background.stop);
  start_tasks(background);
  queue::start_worker_pools(serving.tasks, serving.config, serving.stores.queue, serving.runtime.workers,
                            make_job_handlers(background), background.stop);
  // The chains of the previous life waited in memory and are gone; devices that no enabled
  // discovery configuration reaches would stay unpolled without this.
  serving.tasks.spawn([](lifecycle::DeviceLifecycleHandle lifecycle) -> asio::awaitable<void> {
    (void)co_await lifecycle->start_known_devices();
  }(background.lifecycle));

  auto state = app_state(serving.stores, serving.runtime, *progress.logging);
  state.device_lifecycle = background.lifecycle;
  auto app = web::build_app(std::move(state), serving.config.server.enable_rest, serving.config.server.enable_webui);
  co_await http::run_dashboard(serving.config.server, std::move(app));
}

}  // namespace corvantis::agent
