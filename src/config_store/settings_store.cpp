#include "config_store/settings_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "config_store/stored_secrets.hpp"

namespace corvantis::config_store {

namespace {

// A fallback read swallows every failure, whatever its kind.
template <class T, class F>
awaitable<std::optional<T>> quietly(F read) {
  std::optional<T> out;
  try {
    out = co_await read();
  } catch (const std::exception&) {
    out.reset();
  }
  co_return out;
}

void seal(std::optional<std::string>& field, const secret::Cipher* cipher) {
  auto sealed = channel_secret_encrypt(field, cipher);
  if (!sealed) throw Error(sealed.error().message());
  field = std::move(*sealed);
}

void open(std::optional<std::string>& field, const secret::Cipher* cipher) {
  field = channel_secret_decrypt(field, cipher);
}

}  // namespace

// ---- reads with defaults ---------------------------------------------------------------------

awaitable<PollIntervalsConfig> SettingsStore::poll_intervals() {
  auto doc = co_await quietly<PollIntervalsConfig>([this] { return get_poll_intervals(); });
  if (doc) co_return std::move(*doc);
  co_return PollIntervalsConfig();
}
awaitable<std::optional<std::uint64_t>> SettingsStore::alert_retention() {
  auto doc = co_await quietly<AlertRetentionConfig>([this] { return get_alert_retention(); });
  std::optional<std::uint64_t> out;
  if (doc) out = doc->retention_secs;
  co_return out;
}
awaitable<PingConfig> SettingsStore::ping_config() {
  auto doc = co_await quietly<PingConfig>([this] { return get_ping_config(); });
  if (doc) co_return std::move(*doc);
  co_return PingConfig();
}
awaitable<std::uint64_t> SettingsStore::dead_device_retention() {
  auto doc = co_await quietly<DeadDeviceRetentionConfig>([this] { return get_dead_device_retention(); });
  if (doc) co_return doc->unreachable_for_secs;
  co_return 0;
}
awaitable<std::optional<std::uint64_t>> SettingsStore::log_retention() {
  auto doc = co_await quietly<LogRetentionConfig>([this] { return get_log_retention(); });
  std::optional<std::uint64_t> out;
  if (doc) out = doc->retention_secs;
  co_return out;
}
awaitable<std::optional<std::uint64_t>> SettingsStore::journal_retention() {
  auto doc = co_await quietly<JournalRetentionConfig>([this] { return get_journal_retention(); });
  std::optional<std::uint64_t> out;
  if (doc) out = doc->retention_secs;
  co_return out;
}
awaitable<NotificationProviderConfig> SettingsStore::notification_provider() {
  auto doc = co_await quietly<NotificationProviderConfig>([this] { return get_notification_provider(); });
  if (doc) co_return std::move(*doc);
  co_return NotificationProviderConfig();
}
awaitable<AiAssistantProviderConfig> SettingsStore::ai_assistant_provider() {
  auto doc = co_await quietly<AiAssistantProviderConfig>([this] { return get_ai_assistant_provider(); });
  if (doc) co_return std::move(*doc);
  co_return AiAssistantProviderConfig();
}
awaitable<ConfigBackupSettings> SettingsStore::config_backup() {
  auto doc = co_await quietly<ConfigBackupSettings>([this] { return get_config_backup(); });
  if (doc) co_return std::move(*doc);
  co_return ConfigBackupSettings();
}

// ---- SQL ------------------------------------------------------------------------------------

awaitable<std::optional<json::Value>> SqlSettingsStore::get_document(std::string key) {
  auto record = co_await rows_.get(std::move(key));
  if (!record) co_return std::nullopt;
  co_return std::optional<json::Value>(std::move(record->value));
}

namespace {
constexpr std::array<entities::settings::Column, 2> kUpdated{entities::settings::Column::value,
                                                             entities::settings::Column::updated_at};
}  // namespace

awaitable<void> SqlSettingsStore::put_document(std::string key, json::Value value) {
  entities::settings::Record r;
  r.key = std::move(key);
  r.value = std::move(value);
  r.updated_at = std::chrono::system_clock::now();
  auto result = co_await rows_.upsert(entities::settings::ActiveRecord(std::move(r)), kUpdated);
  if (result.rows_affected == 0) throw Error("None of the records are inserted");
}

template <class T>
awaitable<std::optional<T>> SqlSettingsStore::get_typed(std::string key) {
  auto value = co_await get_document(std::move(key));
  if (!value) co_return std::nullopt;
  auto doc = document_from_value<T>(*value);
  if (!doc) throw UnreadableSettingsDocument(doc.error().to_string(), std::move(*value));
  co_return std::optional<T>(std::move(*doc));
}

// A plain function: the document moves into the coroutine it starts, so a caller that does not
// await at once leaves nothing behind that the write still refers to.
template <class T>
awaitable<void> SqlSettingsStore::put_typed(std::string key, T doc) {
  return put_document(std::move(key), document_to_value(doc));
}

#define CORVANTIS_PLAIN_DOCUMENT_(NAME, TYPE)                                  \
  awaitable<std::optional<TYPE>> SqlSettingsStore::get_##NAME() {             \
    return get_typed<TYPE>(std::string(keys::NAME));                          \
  }                                                                           \
  awaitable<void> SqlSettingsStore::set_##NAME(TYPE doc) {                    \
    return put_typed(std::string(keys::NAME), std::move(doc));                \
  }
CORVANTIS_PLAIN_DOCUMENT_(poll_intervals, PollIntervalsConfig)
CORVANTIS_PLAIN_DOCUMENT_(alert_retention, AlertRetentionConfig)
CORVANTIS_PLAIN_DOCUMENT_(ping_config, PingConfig)
CORVANTIS_PLAIN_DOCUMENT_(dead_device_retention, DeadDeviceRetentionConfig)
CORVANTIS_PLAIN_DOCUMENT_(log_retention, LogRetentionConfig)
CORVANTIS_PLAIN_DOCUMENT_(journal_retention, JournalRetentionConfig)
CORVANTIS_PLAIN_DOCUMENT_(trap_engine_state, TrapEngineState)
CORVANTIS_PLAIN_DOCUMENT_(config_backup, ConfigBackupSettings)
#undef CORVANTIS_PLAIN_DOCUMENT_

awaitable<std::optional<NotificationProviderConfig>> SqlSettingsStore::get_notification_provider() {
  auto doc = co_await get_typed<NotificationProviderConfig>(std::string(keys::notification_provider));
  if (doc) {
    open(doc->smtp_password, cipher_.get());
    open(doc->telegram_bot_token, cipher_.get());
  }
  co_return doc;
}

awaitable<void> SqlSettingsStore::put_keeping(std::string key, json::Value value, KeptSecrets keep) {
  if (!keep.empty()) {
    auto stored = co_await get_document(key);
    json::Object* members = value.as_object();
    const json::Object* old = stored ? stored->as_object() : nullptr;
    for (const auto name : keep) {
      const json::Value* was = nullptr;
      if (old != nullptr)
        if (auto it = old->find(name); it != old->end()) was = &it->second;
      if (members != nullptr) members->insert_or_assign(std::string(name), was ? *was : json::Value(nullptr));
    }
  }
  co_await put_document(std::move(key), std::move(value));
}

namespace {

bool kept(const KeptSecrets& keep, std::string_view name) {
  return std::find(keep.begin(), keep.end(), name) != keep.end();
}

// Seals the secret unless its stored value is kept; a kept one is not sealed again.
void seal_unless_kept(std::optional<std::string>& field, std::string_view name, const KeptSecrets& keep,
                      const secret::Cipher* cipher) {
  if (kept(keep, name)) {
    field.reset();
    return;
  }
  seal(field, cipher);
}

}  // namespace

awaitable<void> SqlSettingsStore::set_notification_provider(NotificationProviderConfig doc, KeptSecrets keep) {
  seal_unless_kept(doc.smtp_password, "smtp_password", keep, cipher_.get());
  seal_unless_kept(doc.telegram_bot_token, "telegram_bot_token", keep, cipher_.get());
  co_await put_keeping(std::string(keys::notification_provider), document_to_value(doc), std::move(keep));
}

awaitable<std::optional<AiAssistantProviderConfig>> SqlSettingsStore::get_ai_assistant_provider() {
  auto doc = co_await get_typed<AiAssistantProviderConfig>(std::string(keys::ai_assistant_provider));
  if (doc) {
    open(doc->client_secret, cipher_.get());
    open(doc->openrouter_api_key, cipher_.get());
    open(doc->self_hosted_api_key, cipher_.get());
  }
  co_return doc;
}

awaitable<void> SqlSettingsStore::set_ai_assistant_provider(AiAssistantProviderConfig doc, KeptSecrets keep) {
  seal_unless_kept(doc.client_secret, "client_secret", keep, cipher_.get());
  seal_unless_kept(doc.openrouter_api_key, "openrouter_api_key", keep, cipher_.get());
  seal_unless_kept(doc.self_hosted_api_key, "self_hosted_api_key", keep, cipher_.get());
  co_await put_keeping(std::string(keys::ai_assistant_provider), document_to_value(doc), std::move(keep));
}

}  // namespace corvantis::config_store
