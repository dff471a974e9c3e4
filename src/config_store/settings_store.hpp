// The settings store: one JSON document per fixed key in the `settings` table, with a typed
// read and write per document and, for all but the trap engine state, a read that never fails
// and falls back to the document's defaults. Nothing is cached: every read goes to the table,
// so a write takes effect at the next read of any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/settings_documents.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "db/sql.hpp"
#include "entities/row_store.hpp"
#include "entities/settings.hpp"

namespace corvantis::config_store {

template <class T>
using awaitable = db::awaitable<T>;

// Secret fields (by their JSON names) whose stored value a provider write keeps exactly as it
// is stored, sealed, instead of sealing the value of the document it is given. A secret that
// this process cannot open (no key, another key) thus survives a write of the other fields.
using KeptSecrets = std::vector<std::string_view>;

// A stored value that no longer reads as its document (an older or hand-edited form). It keeps
// the stored value, so a write that replaces it can show what it replaced.
class UnreadableSettingsDocument : public Error {
 public:
  UnreadableSettingsDocument(std::string message, json::Value stored)
      : Error(std::move(message)), stored_(std::move(stored)) {}
  const json::Value& stored() const noexcept { return stored_; }

 private:
  json::Value stored_;
};

// Direct reads answer none for a key never written and fail (corvantis::Error carrying the
// database's, the JSON reader's or the secret box's message) when the row cannot be read; a
// value that the document's reader refuses fails as UnreadableSettingsDocument.
// The reads with defaults are defined once here in terms of the direct reads; they never fail
// and never log.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  virtual awaitable<std::optional<PollIntervalsConfig>> get_poll_intervals() = 0;
  virtual awaitable<void> set_poll_intervals(PollIntervalsConfig doc) = 0;
  awaitable<PollIntervalsConfig> poll_intervals();

  virtual awaitable<std::optional<AlertRetentionConfig>> get_alert_retention() = 0;
  virtual awaitable<void> set_alert_retention(AlertRetentionConfig doc) = 0;
  awaitable<std::optional<std::uint64_t>> alert_retention();

  virtual awaitable<std::optional<PingConfig>> get_ping_config() = 0;
  virtual awaitable<void> set_ping_config(PingConfig doc) = 0;
  awaitable<PingConfig> ping_config();

  virtual awaitable<std::optional<DeadDeviceRetentionConfig>> get_dead_device_retention() = 0;
  virtual awaitable<void> set_dead_device_retention(DeadDeviceRetentionConfig doc) = 0;
  awaitable<std::uint64_t> dead_device_retention();

  virtual awaitable<std::optional<LogRetentionConfig>> get_log_retention() = 0;
  virtual awaitable<void> set_log_retention(LogRetentionConfig doc) = 0;
  awaitable<std::optional<std::uint64_t>> log_retention();

  virtual awaitable<std::optional<JournalRetentionConfig>> get_journal_retention() = 0;
  virtual awaitable<void> set_journal_retention(JournalRetentionConfig doc) = 0;
  awaitable<std::optional<std::uint64_t>> journal_retention();

  virtual awaitable<std::optional<TrapEngineState>> get_trap_engine_state() = 0;
  virtual awaitable<void> set_trap_engine_state(TrapEngineState doc) = 0;

  // Secrets in plain text on both sides; a stored secret that cannot be opened reads as absent.
  virtual awaitable<std::optional<NotificationProviderConfig>> get_notification_provider() = 0;
  virtual awaitable<void> set_notification_provider(NotificationProviderConfig doc, KeptSecrets keep) = 0;
  awaitable<void> set_notification_provider(NotificationProviderConfig doc) {
    return set_notification_provider(std::move(doc), KeptSecrets());
  }
  awaitable<NotificationProviderConfig> notification_provider();

  virtual awaitable<std::optional<AiAssistantProviderConfig>> get_ai_assistant_provider() = 0;
  virtual awaitable<void> set_ai_assistant_provider(AiAssistantProviderConfig doc, KeptSecrets keep) = 0;
  awaitable<void> set_ai_assistant_provider(AiAssistantProviderConfig doc) {
    return set_ai_assistant_provider(std::move(doc), KeptSecrets());
  }
  awaitable<AiAssistantProviderConfig> ai_assistant_provider();

  virtual awaitable<std::optional<ConfigBackupSettings>> get_config_backup() = 0;
  virtual awaitable<void> set_config_backup(ConfigBackupSettings doc) = 0;
  awaitable<ConfigBackupSettings> config_backup();
};

using SettingsStoreHandle = std::shared_ptr<SettingsStore>;

class SqlSettingsStore final : public SettingsStore {
 public:
  // `cipher` is present when CORVANTIS_SECRET_KEY holds a usable key; without it provider
  // secrets can be neither written nor read.
  SqlSettingsStore(db::Database db, secret::CipherHandle cipher)
      : rows_(std::move(db)), cipher_(std::move(cipher)) {}
  static std::shared_ptr<SqlSettingsStore> create(db::Database db, secret::CipherHandle cipher) {
    return std::make_shared<SqlSettingsStore>(std::move(db), std::move(cipher));
  }

  awaitable<std::optional<PollIntervalsConfig>> get_poll_intervals() override;
  awaitable<void> set_poll_intervals(PollIntervalsConfig doc) override;
  awaitable<std::optional<AlertRetentionConfig>> get_alert_retention() override;
  awaitable<void> set_alert_retention(AlertRetentionConfig doc) override;
  awaitable<std::optional<PingConfig>> get_ping_config() override;
  awaitable<void> set_ping_config(PingConfig doc) override;
  awaitable<std::optional<DeadDeviceRetentionConfig>> get_dead_device_retention() override;
  awaitable<void> set_dead_device_retention(DeadDeviceRetentionConfig doc) override;
  awaitable<std::optional<LogRetentionConfig>> get_log_retention() override;
  awaitable<void> set_log_retention(LogRetentionConfig doc) override;
  awaitable<std::optional<JournalRetentionConfig>> get_journal_retention() override;
  awaitable<void> set_journal_retention(JournalRetentionConfig doc) override;
  awaitable<std::optional<TrapEngineState>> get_trap_engine_state() override;
  awaitable<void> set_trap_engine_state(TrapEngineState doc) override;
  using SettingsStore::set_ai_assistant_provider;
  using SettingsStore::set_notification_provider;
  awaitable<std::optional<NotificationProviderConfig>> get_notification_provider() override;
  awaitable<void> set_notification_provider(NotificationProviderConfig doc, KeptSecrets keep) override;
  awaitable<std::optional<AiAssistantProviderConfig>> get_ai_assistant_provider() override;
  awaitable<void> set_ai_assistant_provider(AiAssistantProviderConfig doc, KeptSecrets keep) override;
  awaitable<std::optional<ConfigBackupSettings>> get_config_backup() override;
  awaitable<void> set_config_backup(ConfigBackupSettings doc) override;

  // The stored JSON value of a key, none when the key was never written.
  awaitable<std::optional<json::Value>> get_document(std::string key);
  // Upserts the whole value of a key and its updated_at.
  awaitable<void> put_document(std::string key, json::Value value);

 private:
  template <class T>
  awaitable<std::optional<T>> get_typed(std::string key);
  template <class T>
  awaitable<void> put_typed(std::string key, T doc);
  // Writes `value` under `key` with the members named in `keep` taken from the stored row.
  awaitable<void> put_keeping(std::string key, json::Value value, KeptSecrets keep);

  entities::SqlRowStore<entities::settings::Entity> rows_;
  secret::CipherHandle cipher_;
};

}  // namespace corvantis::config_store
