#include "config_store/read_cache.hpp"

namespace corvantis::config_store {

// ---- shared answers of the uncached stores ---------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<DiscoveryConfig>>> DiscoveryConfigStore::list_shared() {
  auto answer = co_await list();
  co_return std::make_shared<const std::vector<DiscoveryConfig>>(std::move(answer));
}

db::awaitable<std::shared_ptr<const std::vector<TopologyRule>>> TopologyRuleStore::list_shared() {
  auto answer = co_await list();
  co_return std::make_shared<const std::vector<TopologyRule>>(std::move(answer));
}

db::awaitable<std::shared_ptr<const std::vector<MaintenanceWindow>>> MaintenanceWindowStore::list_shared() {
  auto answer = co_await list();
  co_return std::make_shared<const std::vector<MaintenanceWindow>>(std::move(answer));
}

// ---- discovery configurations ------------------------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<DiscoveryConfig>>> CachingDiscoveryConfigStore::list_shared() {
  return cache_.get([inner = inner_] { return inner->list(); });
}

db::awaitable<std::vector<DiscoveryConfig>> CachingDiscoveryConfigStore::list() {
  auto shared = co_await list_shared();
  co_return *shared;
}

db::awaitable<void> CachingDiscoveryConfigStore::save(DiscoveryConfig config) {
  return write_through(cache_, [inner = inner_, config = std::move(config)]() mutable {
    return inner->save(std::move(config));
  });
}

db::awaitable<void> CachingDiscoveryConfigStore::remove(std::string name) {
  return write_through(cache_, [inner = inner_, name = std::move(name)]() mutable { return inner->remove(std::move(name)); });
}

// ---- topology rules ----------------------------------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<TopologyRule>>> CachingTopologyRuleStore::list_shared() {
  return cache_.get([inner = inner_] { return inner->list(); });
}

db::awaitable<std::vector<TopologyRule>> CachingTopologyRuleStore::list() {
  auto shared = co_await list_shared();
  co_return *shared;
}

db::awaitable<std::optional<TopologyRule>> CachingTopologyRuleStore::get(db::Uuid id) { return inner_->get(id); }

db::awaitable<void> CachingTopologyRuleStore::save(TopologyRule rule) {
  return write_through(cache_, [inner = inner_, rule = std::move(rule)]() mutable { return inner->save(std::move(rule)); });
}

db::awaitable<void> CachingTopologyRuleStore::remove(db::Uuid id) {
  return write_through(cache_, [inner = inner_, id] { return inner->remove(id); });
}

// ---- maintenance windows -----------------------------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<MaintenanceWindow>>> CachingMaintenanceWindowStore::list_shared() {
  return cache_.get([inner = inner_] { return inner->list(); });
}

db::awaitable<std::vector<MaintenanceWindow>> CachingMaintenanceWindowStore::list() {
  auto shared = co_await list_shared();
  co_return *shared;
}

db::awaitable<std::optional<MaintenanceWindow>> CachingMaintenanceWindowStore::get(Uuid id) { return inner_->get(id); }

db::awaitable<void> CachingMaintenanceWindowStore::save(MaintenanceWindow window) {
  return write_through(cache_, [inner = inner_, window = std::move(window)]() mutable {
    return inner->save(std::move(window));
  });
}

db::awaitable<void> CachingMaintenanceWindowStore::remove(Uuid id) {
  return write_through(cache_, [inner = inner_, id] { return inner->remove(id); });
}

// ---- settings ----------------------------------------------------------------------------------

// The cache is asked outside the coroutines below: g++ 12 destroys a closure temporary inside a
// co_await expression twice.
awaitable<std::shared_ptr<const std::optional<PollIntervalsConfig>>> CachingSettingsStore::poll_intervals_shared() {
  return poll_intervals_.get([inner = inner_] { return inner->get_poll_intervals(); });
}

awaitable<std::shared_ptr<const std::optional<PingConfig>>> CachingSettingsStore::ping_config_shared() {
  return ping_config_.get([inner = inner_] { return inner->get_ping_config(); });
}

awaitable<std::optional<PollIntervalsConfig>> CachingSettingsStore::get_poll_intervals() {
  auto shared = co_await poll_intervals_shared();
  co_return *shared;
}

awaitable<void> CachingSettingsStore::set_poll_intervals(PollIntervalsConfig doc) {
  return write_through(poll_intervals_, [inner = inner_, doc = std::move(doc)]() mutable {
    return inner->set_poll_intervals(std::move(doc));
  });
}

awaitable<std::optional<PingConfig>> CachingSettingsStore::get_ping_config() {
  auto shared = co_await ping_config_shared();
  co_return *shared;
}

awaitable<void> CachingSettingsStore::set_ping_config(PingConfig doc) {
  return write_through(ping_config_, [inner = inner_, doc = std::move(doc)]() mutable {
    return inner->set_ping_config(std::move(doc));
  });
}

awaitable<std::optional<AlertRetentionConfig>> CachingSettingsStore::get_alert_retention() {
  return inner_->get_alert_retention();
}
awaitable<void> CachingSettingsStore::set_alert_retention(AlertRetentionConfig doc) {
  return inner_->set_alert_retention(std::move(doc));
}
awaitable<std::optional<DeadDeviceRetentionConfig>> CachingSettingsStore::get_dead_device_retention() {
  return inner_->get_dead_device_retention();
}
awaitable<void> CachingSettingsStore::set_dead_device_retention(DeadDeviceRetentionConfig doc) {
  return inner_->set_dead_device_retention(std::move(doc));
}
awaitable<std::optional<LogRetentionConfig>> CachingSettingsStore::get_log_retention() {
  return inner_->get_log_retention();
}
awaitable<void> CachingSettingsStore::set_log_retention(LogRetentionConfig doc) {
  return inner_->set_log_retention(std::move(doc));
}
awaitable<std::optional<JournalRetentionConfig>> CachingSettingsStore::get_journal_retention() {
  return inner_->get_journal_retention();
}
awaitable<void> CachingSettingsStore::set_journal_retention(JournalRetentionConfig doc) {
  return inner_->set_journal_retention(std::move(doc));
}
awaitable<std::optional<TrapEngineState>> CachingSettingsStore::get_trap_engine_state() {
  return inner_->get_trap_engine_state();
}
awaitable<void> CachingSettingsStore::set_trap_engine_state(TrapEngineState doc) {
  return inner_->set_trap_engine_state(std::move(doc));
}
awaitable<std::optional<NotificationProviderConfig>> CachingSettingsStore::get_notification_provider() {
  return inner_->get_notification_provider();
}
awaitable<void> CachingSettingsStore::set_notification_provider(NotificationProviderConfig doc, KeptSecrets keep) {
  return inner_->set_notification_provider(std::move(doc), std::move(keep));
}
awaitable<std::optional<AiAssistantProviderConfig>> CachingSettingsStore::get_ai_assistant_provider() {
  return inner_->get_ai_assistant_provider();
}
awaitable<void> CachingSettingsStore::set_ai_assistant_provider(AiAssistantProviderConfig doc, KeptSecrets keep) {
  return inner_->set_ai_assistant_provider(std::move(doc), std::move(keep));
}
awaitable<std::optional<ConfigBackupSettings>> CachingSettingsStore::get_config_backup() {
  return inner_->get_config_backup();
}
awaitable<void> CachingSettingsStore::set_config_backup(ConfigBackupSettings doc) {
  return inner_->set_config_backup(std::move(doc));
}

}  // namespace corvantis::config_store
