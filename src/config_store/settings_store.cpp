/*
 * Keeps the settings documents as JSON values in rows of a table, one row per document key. A
 * write seals the secret members, turns the record into JSON, copies in the stored value of each
 * secret the caller wants kept, and upserts the row. A read goes the other way: it fetches the
 * row, picks the record type from the document index, decodes the value and opens the secrets. On
 * top of this sit typed getters that pass errors on, and getters with defaults that log a failed
 * read and fall back. The warning limiter and its clock are shared state behind one mutex.
 */
#include "config_store/settings_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "config_store/stored_secrets.hpp"
#include "logging/log.hpp"

namespace corvantis::config_store {

namespace {

using logging::field;

void seal(std::optional<std::string>& field, const secret::Cipher* cipher) {
  auto sealed = channel_secret_encrypt(field, cipher);
  // The box's own error, so that a caller can tell a missing key (the operator's to configure)
  // from a fault.
  if (!sealed) throw secret::SecretBoxError(sealed.error());
  // Reached only after success, so when sealing throws the field still holds what the caller put
  // there.
  field = std::move(*sealed);
}

void open(std::optional<std::string>& field, const secret::Cipher* cipher) {
  // Unlike seal, this has no error result to test: whatever the decryption returns becomes the
  // field's value.
  field = channel_secret_decrypt(field, cipher);
}

// The secret members of a document, by their JSON names; none for the plain documents.
using SecretMember = std::pair<std::string_view, std::optional<std::string>*>;
// The array holds pointers into doc, so it must not outlive it. The names must equal those in the
// record's Binding, because kept secrets are looked up by them in the stored JSON.
std::array<SecretMember, 2> secrets_of(NotificationProviderConfig& doc) {
  return {{{"smtp_password", &doc.smtp_password}, {"telegram_bot_token", &doc.telegram_bot_token}}};
}
// client_id is not listed, so it is stored as it stands.
std::array<SecretMember, 3> secrets_of(AiAssistantProviderConfig& doc) {
  return {{{"client_secret", &doc.client_secret},
           {"openrouter_api_key", &doc.openrouter_api_key},
           {"self_hosted_api_key", &doc.self_hosted_api_key}}};
}
// Overload resolution prefers the two functions above for their own types, and every other
// document lands here, where the loops over secrets run zero times. A new document with secrets
// needs its own overload, otherwise they would be stored unsealed.
template <class Doc>
std::array<SecretMember, 0> secrets_of(Doc&) {
  return {};
}

// Every alternative of SettingsDocument default-constructed, so that a document index picks
// its type at run time (`std::visit` on the blank of that index).
template <std::size_t... I>
std::array<SettingsDocument, sizeof...(I)> blanks(std::index_sequence<I...>) {
  return {SettingsDocument(std::in_place_index<I>)...};
}
const std::array<SettingsDocument, std::variant_size_v<SettingsDocument>>& blank_documents() {
  // Built once, on first use; the initialisation of a local static is thread-safe. Callers copy an
  // element and never change the shared array.
  static const auto all = blanks(std::make_index_sequence<std::variant_size_v<SettingsDocument>>());
  return all;
}

}  // namespace

// ---- typed reads and writes, reads with defaults ---------------------------------------------

void SettingsStore::set_warning_clock(std::function<Clock::time_point()> now) {
  // The clock is replaced under the same mutex that is held while it is called, so a swap cannot
  // overlap a running call.
  std::lock_guard lock(warnings_mutex_);
  now_ = std::move(now);
}

void SettingsStore::warn_failed_read(DocumentIndex which, std::string_view error) {
  std::optional<std::uint64_t> admitted;
  {
    // The lock covers just the limiter and the clock and is released before the log call, so slow
    // logging does not hold up other readers.
    std::lock_guard lock(warnings_mutex_);
    admitted = warnings_.admit(which, now_());
  }
  // An empty result means that this warning is held back. Otherwise the number tells how many were
  // suppressed, and it is logged only when above 0.
  if (!admitted) return;
  const std::string_view document = kDocumentKeys[which];
  if (*admitted > 0)
    CORVANTIS_LOG_WARN(kSettingsLogTarget, kFallbackReadFailed, field("document", document), field("error", error),
                       field("suppressed", *admitted));
  else
    CORVANTIS_LOG_WARN(kSettingsLogTarget, kFallbackReadFailed, field("document", document), field("error", error));
}

// Turns a failed read into an empty result plus a warning. A document that was never stored gives
// the same empty result but no warning, since get() reports that case without throwing.
template <class Doc>
awaitable<std::optional<Doc>> SettingsStore::get_or_warn() {
  std::optional<Doc> out;
  std::optional<Error> failure;
  try {
    out = co_await get<Doc>();
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) warn_failed_read(document_index<Doc>, failure->message());
  co_return out;
}

// Generates a getter and a setter from one name, such as get_ping_config and set_ping_config.
// These getters let a failed read reach the caller, unlike the ones with defaults further down.
#define CORVANTIS_SETTINGS_DOCUMENT_(NAME, TYPE)                                                  \
  awaitable<std::optional<TYPE>> SettingsStore::get_##NAME() { return get<TYPE>(); }             \
  awaitable<void> SettingsStore::set_##NAME(TYPE doc) { return set(std::move(doc)); }
// The two documents with secrets are left out of this list because their setters take a second
// argument, the names of the secrets to keep.
CORVANTIS_SETTINGS_DOCUMENT_(poll_intervals, PollIntervalsConfig)
CORVANTIS_SETTINGS_DOCUMENT_(alert_retention, AlertRetentionConfig)
CORVANTIS_SETTINGS_DOCUMENT_(ping_config, PingConfig)
CORVANTIS_SETTINGS_DOCUMENT_(dead_device_retention, DeadDeviceRetentionConfig)
CORVANTIS_SETTINGS_DOCUMENT_(log_retention, LogRetentionConfig)
CORVANTIS_SETTINGS_DOCUMENT_(journal_retention, JournalRetentionConfig)
CORVANTIS_SETTINGS_DOCUMENT_(trap_engine_state, TrapEngineState)
CORVANTIS_SETTINGS_DOCUMENT_(config_backup, ConfigBackupSettings)
#undef CORVANTIS_SETTINGS_DOCUMENT_

awaitable<std::optional<NotificationProviderConfig>> SettingsStore::get_notification_provider() {
  return get<NotificationProviderConfig>();
}
// A secret not named in keep is replaced by what doc holds, so a caller that changes only the host
// has to name the secrets it wants to leave alone.
awaitable<void> SettingsStore::set_notification_provider(NotificationProviderConfig doc, KeptSecrets keep) {
  return set(std::move(doc), std::move(keep));
}
awaitable<std::optional<AiAssistantProviderConfig>> SettingsStore::get_ai_assistant_provider() {
  return get<AiAssistantProviderConfig>();
}
awaitable<void> SettingsStore::set_ai_assistant_provider(AiAssistantProviderConfig doc, KeptSecrets keep) {
  return set(std::move(doc), std::move(keep));
}

awaitable<PollIntervalsConfig> SettingsStore::poll_intervals() {
  auto doc = co_await get_or_warn<PollIntervalsConfig>();
  co_return doc.value_or(PollIntervalsConfig());
}
// An empty answer has three possible causes: no document, a document that failed to read, or a
// stored null. Only the second leaves a warning in the log.
awaitable<std::optional<std::uint64_t>> SettingsStore::alert_retention() {
  auto doc = co_await get_or_warn<AlertRetentionConfig>();
  std::optional<std::uint64_t> out;
  if (doc) out = doc->retention_secs;
  co_return out;
}
awaitable<PingConfig> SettingsStore::ping_config() {
  auto doc = co_await get_or_warn<PingConfig>();
  co_return doc.value_or(PingConfig());
}
awaitable<std::uint64_t> SettingsStore::dead_device_retention() {
  auto doc = co_await get_or_warn<DeadDeviceRetentionConfig>();
  co_return doc ? doc->unreachable_for_secs : 0;
}
awaitable<std::optional<std::uint64_t>> SettingsStore::log_retention() {
  auto doc = co_await get_or_warn<LogRetentionConfig>();
  std::optional<std::uint64_t> out;
  if (doc) out = doc->retention_secs;
  co_return out;
}
awaitable<std::optional<std::uint64_t>> SettingsStore::journal_retention() {
  auto doc = co_await get_or_warn<JournalRetentionConfig>();
  std::optional<std::uint64_t> out;
  if (doc) out = doc->retention_secs;
  co_return out;
}
// The fallback is all or nothing: if any part of the document fails to read, the caller gets the
// default record with no host and no token, not the members that were readable.
awaitable<NotificationProviderConfig> SettingsStore::notification_provider() {
  auto doc = co_await get_or_warn<NotificationProviderConfig>();
  co_return doc.value_or(NotificationProviderConfig());
}
awaitable<AiAssistantProviderConfig> SettingsStore::ai_assistant_provider() {
  auto doc = co_await get_or_warn<AiAssistantProviderConfig>();
  co_return doc.value_or(AiAssistantProviderConfig());
}
// The default record has enabled set to false, so an unreadable document turns backups off for
// this caller.
awaitable<ConfigBackupSettings> SettingsStore::config_backup() {
  auto doc = co_await get_or_warn<ConfigBackupSettings>();
  co_return doc.value_or(ConfigBackupSettings());
}

// ---- SQL ------------------------------------------------------------------------------------

awaitable<std::optional<json::Value>> SqlSettingsStore::get_document(std::string key) {
  std::optional<entities::settings::Record> record;
  std::optional<std::string> not_json;
  try {
    record = co_await rows_.get(std::move(key));
  } catch (const entities::RowError& e) {
    // Stored text that is not JSON at all (a hand edit; only a text column can hold it) is a
    // document that no longer reads like any other: the next write replaces it.
    if (e.kind() != entities::RowError::Kind::Decode || e.column() != "value") throw;
    not_json = e.message();
  }
  // The text could not be parsed, so there is no JSON value to hand over and the exception carries
  // null in its place. Other row errors were rethrown above and keep their own type.
  if (not_json) throw UnreadableSettingsDocument(std::move(*not_json), json::Value(nullptr));
  if (!record) co_return std::nullopt;
  co_return std::optional<json::Value>(std::move(record->value));
}

namespace {
// The columns rewritten when the key already exists; the key itself stays as it is.
constexpr std::array<entities::settings::Column, 2> kSettingColumnsUpdated{entities::settings::Column::value,
                                                             entities::settings::Column::updated_at};
}  // namespace

awaitable<void> SqlSettingsStore::put_document(std::string key, json::Value value) {
  entities::settings::Record r;
  r.key = std::move(key);
  r.value = std::move(value);
  r.updated_at = std::chrono::system_clock::now();
  auto result = co_await rows_.upsert(entities::settings::ActiveRecord(std::move(r)), kSettingColumnsUpdated);
  // An upsert should touch a row whether it inserts or updates, so zero rows means that nothing
  // was saved and must not pass for success.
  if (result.rows_affected == 0) throw Error("None of the records are inserted");
}

awaitable<void> SqlSettingsStore::put_keeping(std::string key, json::Value value, KeptSecrets keep) {
  if (!keep.empty()) {
    // The key is copied here, not moved, because the final put_document still needs it. With
    // nothing to keep, this extra read is skipped.
    auto stored = co_await get_document(key);
    json::Object* members = value.as_object();
    const json::Object* old = stored ? stored->as_object() : nullptr;
    for (const auto name : keep) {
      // Stays null when there is no row, when the stored value is not an object, or when it lacks
      // the member; in each case JSON null is written for that secret.
      const json::Value* was = nullptr;
      if (old != nullptr)
        if (auto it = old->find(name); it != old->end()) was = &it->second;
      // Overwrites the null that write() left for a kept secret. With keep = {smtp_password}, the
      // sealed text from the old row is copied unchanged, so it is neither opened nor sealed a
      // second time.
      if (members != nullptr) members->insert_or_assign(std::string(name), was ? *was : json::Value(nullptr));
    }
  }
  co_await put_document(std::move(key), std::move(value));
}

namespace {

bool kept(const KeptSecrets& keep, std::string_view name) {
  return std::find(keep.begin(), keep.end(), name) != keep.end();
}

}  // namespace

awaitable<std::optional<SettingsDocument>> SqlSettingsStore::read(DocumentIndex which) {
  auto value = co_await get_document(std::string(kDocumentKeys[which]));
  if (!value) co_return std::nullopt;
  // A copy of the blank fixes the record type, and the visit below then decodes into it. The index
  // must be within the range of the variant.
  SettingsDocument doc = blank_documents()[which];
  std::visit(
      [&](auto& blank) {
        using Doc = std::decay_t<decltype(blank)>;
        auto read = document_from_value<Doc>(*value);
        // The stored value travels with the exception, so whoever catches it can still see what
        // the row held.
        if (!read) throw UnreadableSettingsDocument(read.error().to_string(), std::move(*value));
        blank = std::move(*read);
        // Must follow the assignment above: before it, the members are still those of the blank
        // and there would be nothing to open.
        for (auto [name, secret] : secrets_of(blank)) open(*secret, cipher_.get());
      },
      doc);
  co_return std::optional<SettingsDocument>(std::move(doc));
}

awaitable<void> SqlSettingsStore::write(SettingsDocument doc, KeptSecrets keep) {
  const DocumentIndex which = doc.index();
  // A kept secret is not sealed again: its stored value is put back whole.
  json::Value value = std::visit(
      [&](auto& d) {
        // Sealing happens before any database call, so if it throws, the stored row is untouched.
        // A kept secret is emptied instead, which makes the JSON carry null under its name until
        // put_keeping fills it in.
        for (auto [name, secret] : secrets_of(d)) {
          if (kept(keep, name))
            secret->reset();
          else
            seal(*secret, cipher_.get());
        }
        return document_to_value(d);
      },
      doc);
  co_await put_keeping(std::string(kDocumentKeys[which]), std::move(value), std::move(keep));
}

}  // namespace corvantis::config_store
