// The settings store: one JSON document per fixed key in the `settings` table, with a typed
// read and write per document and, for all but the trap engine state, a read that never fails
// and falls back to the document's defaults. Nothing is cached: every read goes to the table,
// so a write takes effect at the next read of any task.
//
// A store object may be used by any number of threads and coroutines at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config_store/settings_documents.hpp"
#include "core/error.hpp"
#include "core/log_gate.hpp"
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

// Every settings document, one alternative per key of the `settings` table.
using SettingsDocument =
    std::variant<PollIntervalsConfig, AlertRetentionConfig, PingConfig, DeadDeviceRetentionConfig, LogRetentionConfig,
                 JournalRetentionConfig, TrapEngineState, NotificationProviderConfig, AiAssistantProviderConfig,
                 ConfigBackupSettings>;

// Which document: its alternative's index in SettingsDocument.
using DocumentIndex = std::size_t;

template <class Doc, class Variant = SettingsDocument>
struct document_index_of;
template <class Doc, class... Docs>
struct document_index_of<Doc, std::variant<Docs...>> {
  static constexpr DocumentIndex value = [] {
    DocumentIndex i = 0;
    (void)((std::is_same_v<Doc, Docs> ? true : (++i, false)) || ...);
    return i;
  }();
};
template <class Doc>
inline constexpr DocumentIndex document_index = document_index_of<Doc>::value;

// The key each document is stored under, in SettingsDocument order.
inline constexpr std::array<std::string_view, std::variant_size_v<SettingsDocument>> kDocumentKeys{
    keys::poll_intervals,    keys::alert_retention,   keys::ping_config,
    keys::dead_device_retention, keys::log_retention, keys::journal_retention,
    keys::trap_engine_state, keys::notification_provider, keys::ai_assistant_provider,
    keys::config_backup};

inline constexpr std::string_view kSettingsLogTarget = "corvantis_config_store::settings";
inline constexpr std::string_view kFallbackReadFailed = "settings document could not be read; using its defaults";

// A store implements one read and one write of a whole document; the typed reads and writes
// are defined once here in terms of them.
// Direct reads answer none for a key never written and fail (corvantis::Error carrying the
// database's, the JSON reader's or the secret box's message) when the row cannot be read; a
// value that the document's reader refuses fails as UnreadableSettingsDocument.
// The reads with defaults never fail: a failed read answers the defaults and logs the WARN
// `kFallbackReadFailed` with the fields `document` (the key), `error` and, when earlier failures
// went unlogged, `suppressed` (their number): at most one line per document a minute, so a
// database that stays away does not flood the log from every loop.
class SettingsStore {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SettingsStore() = default;

  // The stored document `which`, or none when its key was never written.
  virtual awaitable<std::optional<SettingsDocument>> read(DocumentIndex which) = 0;
  // Writes the document under its key, the secrets named in `keep` as they are stored.
  virtual awaitable<void> write(SettingsDocument doc, KeptSecrets keep) = 0;

  template <class Doc>
  awaitable<std::optional<Doc>> get() {
    auto doc = co_await read(document_index<Doc>);
    if (!doc) co_return std::nullopt;
    co_return std::optional<Doc>(std::get<Doc>(std::move(*doc)));
  }
  template <class Doc>
  awaitable<void> set(Doc doc, KeptSecrets keep) {
    return write(SettingsDocument(std::move(doc)), std::move(keep));
  }
  template <class Doc>
  awaitable<void> set(Doc doc) {
    return set(std::move(doc), KeptSecrets());
  }

  awaitable<std::optional<PollIntervalsConfig>> get_poll_intervals();
  awaitable<void> set_poll_intervals(PollIntervalsConfig doc);
  awaitable<PollIntervalsConfig> poll_intervals();

  awaitable<std::optional<AlertRetentionConfig>> get_alert_retention();
  awaitable<void> set_alert_retention(AlertRetentionConfig doc);
  awaitable<std::optional<std::uint64_t>> alert_retention();

  awaitable<std::optional<PingConfig>> get_ping_config();
  awaitable<void> set_ping_config(PingConfig doc);
  awaitable<PingConfig> ping_config();

  awaitable<std::optional<DeadDeviceRetentionConfig>> get_dead_device_retention();
  awaitable<void> set_dead_device_retention(DeadDeviceRetentionConfig doc);
  awaitable<std::uint64_t> dead_device_retention();

  awaitable<std::optional<LogRetentionConfig>> get_log_retention();
  awaitable<void> set_log_retention(LogRetentionConfig doc);
  awaitable<std::optional<std::uint64_t>> log_retention();

  awaitable<std::optional<JournalRetentionConfig>> get_journal_retention();
  awaitable<void> set_journal_retention(JournalRetentionConfig doc);
  awaitable<std::optional<std::uint64_t>> journal_retention();

  awaitable<std::optional<TrapEngineState>> get_trap_engine_state();
  awaitable<void> set_trap_engine_state(TrapEngineState doc);

  // Secrets in plain text on both sides; a stored secret that cannot be opened reads as absent.
  awaitable<std::optional<NotificationProviderConfig>> get_notification_provider();
  awaitable<void> set_notification_provider(NotificationProviderConfig doc, KeptSecrets keep);
  awaitable<void> set_notification_provider(NotificationProviderConfig doc) {
    return set_notification_provider(std::move(doc), KeptSecrets());
  }
  awaitable<NotificationProviderConfig> notification_provider();

  awaitable<std::optional<AiAssistantProviderConfig>> get_ai_assistant_provider();
  awaitable<void> set_ai_assistant_provider(AiAssistantProviderConfig doc, KeptSecrets keep);
  awaitable<void> set_ai_assistant_provider(AiAssistantProviderConfig doc) {
    return set_ai_assistant_provider(std::move(doc), KeptSecrets());
  }
  awaitable<AiAssistantProviderConfig> ai_assistant_provider();

  awaitable<std::optional<ConfigBackupSettings>> get_config_backup();
  awaitable<void> set_config_backup(ConfigBackupSettings doc);
  awaitable<ConfigBackupSettings> config_backup();

  // The clock that spaces the WARNs of failed reads with defaults (tests give their own).
  void set_warning_clock(std::function<Clock::time_point()> now);

 private:
  // The document, or none when it was never written or could not be read (then warned of).
  template <class Doc>
  awaitable<std::optional<Doc>> get_or_warn();
  void warn_failed_read(DocumentIndex which, std::string_view error);

  std::mutex warnings_mutex_;
  std::function<Clock::time_point()> now_ = Clock::now;
  LogGate<DocumentIndex> warnings_;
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

  awaitable<std::optional<SettingsDocument>> read(DocumentIndex which) override;
  awaitable<void> write(SettingsDocument doc, KeptSecrets keep) override;

  // The stored JSON value of a key, none when the key was never written. Stored text that is
  // not JSON at all fails as UnreadableSettingsDocument carrying null.
  awaitable<std::optional<json::Value>> get_document(std::string key);
  // Upserts the whole value of a key and its updated_at.
  awaitable<void> put_document(std::string key, json::Value value);

 private:
  // Writes `value` under `key` with the members named in `keep` taken from the stored row.
  awaitable<void> put_keeping(std::string key, json::Value value, KeptSecrets keep);

  entities::SqlRowStore<entities::settings::Entity> rows_;
  secret::CipherHandle cipher_;
};

}  // namespace corvantis::config_store
