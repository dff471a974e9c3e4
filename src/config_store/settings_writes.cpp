/*
 * Applies a change to one settings document and answers either a refusal or the values before and
 * after the write. Documents with limits are checked first, so a refused one touches nothing in
 * the store. The rest goes through one path: read what is stored, write the new document, pair the
 * two for the journal. The two provider documents take a longer path, which trims their text
 * fields and decides for each blank secret whether the stored one is kept. Masked copies blank the
 * secrets of a provider document but still show which are set.
 */
#include "config_store/settings_writes.hpp"

#include "core/text.hpp"

namespace corvantis::config_store {

namespace {

SettingsRefusal refusal(std::string_view message) { return SettingsRefusal{std::string(message)}; }

// What a write finds stored: the document, or the stored value that no longer reads as one.
// A write replaces an unreadable value whole, so nothing of it is carried over.
template <class Doc>
struct Stored {
  // Both members are empty when the key was never written, and at most one is set.
  std::optional<Doc> doc;
  std::optional<json::Value> unreadable;
};

// Uses the direct read, so defaults never pass for a stored document. Only an unreadable value is
// caught: another error, such as a lost database, propagates and ends the write before anything is
// replaced.
template <class Doc>
awaitable<Stored<Doc>> read_stored(SettingsStore& store) {
  Stored<Doc> out;
  try {
    out.doc = co_await store.get<Doc>();
  } catch (const UnreadableSettingsDocument& e) {
    out.unreadable = e.stored();
  }
  co_return out;
}

// The journal compares the written document with what it replaced: the stored document, or
// the stored value that no longer read.
template <class Doc>
SettingsWrite both_sides(const Stored<Doc>& stored, const Doc& written) {
  // `before` stays unset when nothing was stored, which sets a first write apart from a
  // replacement.
  SettingsWrite out;
  if (stored.doc) out.before = document_to_value(*stored.doc);
  else if (stored.unreadable) out.before = *stored.unreadable;
  out.after = document_to_value(written);
  return out;
}

// Read the stored document, write the new one, answer both.
template <class Doc>
awaitable<WriteResult> replace(SettingsStore& store, Doc doc) {
  // Must come before the write, or `before` would show the new document. The document is then
  // copied into the store, as the answer still needs it.
  auto stored = co_await read_stored<Doc>(store);
  auto writing = store.set(doc);
  co_await std::move(writing);
  co_return both_sides(stored, doc);
}

// The trimmed view points into `text`, so a new string is built from it before the assignment. In
// `text::` the parameter of the same name is ignored, because lookup before `::` finds only
// namespaces and types.
void trim(std::string& text) { text = std::string(text::trim_white_space(text)); }
void trim(std::optional<std::string>& text) {
  if (text) trim(*text);
}

bool blank(const std::optional<std::string>& secret) { return !secret || secret->empty(); }

// Settles one secret of a provider write (after trimming): a blank one takes the stored value
// when `carry_over` holds and a document is stored, else it is stored absent.
template <class Doc>
void settle_secret(std::optional<std::string> Doc::*field, std::string_view name, Doc& doc,
                   const std::optional<Doc>& stored, bool carry_over, KeptSecrets& keep) {
  // A secret that was filled in is left as given, and not being named in `keep`, it is sealed anew
  // by the write.
  if (!blank(doc.*field)) return;
  if (stored && carry_over) {
    // The copied value may be none even though a sealed one is stored, when this process cannot
    // open it. Naming the field in `keep` is what preserves it then. The name must therefore be
    // the field's JSON name.
    doc.*field = (*stored).*field;
    keep.push_back(name);
  } else {
    (doc.*field).reset();
  }
}

}  // namespace

// An absent retention passes and 0 is refused, so the smallest number accepted is 1.
std::optional<SettingsRefusal> check_retention(const std::optional<std::uint64_t>& retention_secs) {
  if (retention_secs && *retention_secs == 0) return refusal(kRetentionRefusal);
  return std::nullopt;
}

std::optional<SettingsRefusal> check_config_backup(const ConfigBackupSettings& doc) {
  // Both ends of each range are allowed: 1 to 600 seconds, 1 byte to 16 MiB (16777216), and 60
  // seconds to 365 days (31536000).
  const bool limits_ok = doc.timeout_secs >= 1 && doc.timeout_secs <= 600 && doc.max_size_bytes >= 1 &&
                         doc.max_size_bytes <= 16777216 && doc.retention_secs >= 60 &&
                         doc.retention_secs <= 31536000;
  if (!limits_ok) return refusal(kBackupLimitsRefusal);
  if (doc.schedule) {
    // Only a periodic schedule has an interval to check: 59 is refused and 60 passes. Other kinds
    // of schedule, or none, go through.
    if (const auto* periodic = std::get_if<PeriodicSchedule>(&*doc.schedule); periodic && periodic->interval_secs < 60)
      return refusal(kBackupIntervalRefusal);
  }
  return std::nullopt;
}

awaitable<WriteResult> write_ping_config(SettingsStore& store, PingConfig doc) {
  return replace<PingConfig>(store, std::move(doc));
}

awaitable<WriteResult> write_poll_intervals(SettingsStore& store, PollIntervalsConfig doc) {
  return replace<PollIntervalsConfig>(store, std::move(doc));
}

awaitable<WriteResult> write_log_retention(SettingsStore& store, LogRetentionConfig doc) {
  if (auto refused = check_retention(doc.retention_secs)) co_return std::unexpected(std::move(*refused));
  co_return co_await replace<LogRetentionConfig>(store, std::move(doc));
}

awaitable<WriteResult> write_alert_retention(SettingsStore& store, AlertRetentionConfig doc) {
  if (auto refused = check_retention(doc.retention_secs)) co_return std::unexpected(std::move(*refused));
  co_return co_await replace<AlertRetentionConfig>(store, std::move(doc));
}

awaitable<WriteResult> write_journal_retention(SettingsStore& store, JournalRetentionConfig doc) {
  if (auto refused = check_retention(doc.retention_secs)) co_return std::unexpected(std::move(*refused));
  co_return co_await replace<JournalRetentionConfig>(store, std::move(doc));
}

// Has no zero check, unlike the other retentions: this one is a plain number and 0 is its default.
awaitable<WriteResult> write_dead_device_retention(SettingsStore& store, DeadDeviceRetentionConfig doc) {
  return replace<DeadDeviceRetentionConfig>(store, std::move(doc));
}

awaitable<WriteResult> write_config_backup(SettingsStore& store, ConfigBackupSettings doc) {
  if (auto refused = check_config_backup(doc)) co_return std::unexpected(std::move(*refused));
  co_return co_await replace<ConfigBackupSettings>(store, std::move(doc));
}

awaitable<WriteResult> write_notification_provider(SettingsStore& store, NotificationProviderConfig doc) {
  // Trimming comes first because the steps below depend on it: a password of only spaces becomes
  // blank, and a host typed as " mail.example " still matches the stored "mail.example".
  trim(doc.smtp_host);
  trim(doc.smtp_username);
  trim(doc.smtp_password);
  trim(doc.smtp_from_address);
  trim(doc.telegram_bot_token);
  auto found = co_await read_stored<NotificationProviderConfig>(store);
  const auto& stored = found.doc;
  KeptSecrets keep;
  // The stored password belongs to one host and port. If either changes and the password is blank,
  // it is dropped rather than sent to a different server. The bot token depends on no such field
  // and is carried over whenever a document is stored.
  const bool same_smtp_server = stored && stored->smtp_host == doc.smtp_host && stored->smtp_port == doc.smtp_port;
  settle_secret(&NotificationProviderConfig::smtp_password, "smtp_password", doc, stored, same_smtp_server, keep);
  settle_secret(&NotificationProviderConfig::telegram_bot_token, "telegram_bot_token", doc, stored, true, keep);
  auto writing = store.set_notification_provider(doc, std::move(keep));
  co_await std::move(writing);
  co_return both_sides(found, doc);
}

awaitable<WriteResult> write_ai_assistant_provider(SettingsStore& store, AiAssistantProviderConfig doc) {
  trim(doc.client_id);
  trim(doc.client_secret);
  trim(doc.client_scope);
  trim(doc.openrouter_api_key);
  trim(doc.openrouter_model);
  trim(doc.self_hosted_base_url);
  trim(doc.self_hosted_api_key);
  trim(doc.self_hosted_model);
  auto found = co_await read_stored<AiAssistantProviderConfig>(store);
  const auto& stored = found.doc;
  KeptSecrets keep;
  // Only the self-hosted key is tied to an address in this document: with a new base URL and a
  // blank key it is stored absent, while the other two secrets carry over.
  const bool same_self_hosted = stored && stored->self_hosted_base_url == doc.self_hosted_base_url;
  settle_secret(&AiAssistantProviderConfig::client_secret, "client_secret", doc, stored, true, keep);
  settle_secret(&AiAssistantProviderConfig::openrouter_api_key, "openrouter_api_key", doc, stored, true, keep);
  settle_secret(&AiAssistantProviderConfig::self_hosted_api_key, "self_hosted_api_key", doc, stored, same_self_hosted,
                keep);
  auto writing = store.set_ai_assistant_provider(doc, std::move(keep));
  co_await std::move(writing);
  co_return both_sides(found, doc);
}

namespace {
// A set secret becomes an empty string and an absent one stays absent, so the reader can see that
// it is set without seeing it. Sent back unchanged, the empty string counts as blank and follows
// the carry-over rules above.
void mask(std::optional<std::string>& secret) {
  if (secret) secret->clear();
}
}  // namespace

NotificationProviderConfig masked(NotificationProviderConfig doc) {
  mask(doc.smtp_password);
  mask(doc.telegram_bot_token);
  return doc;
}

AiAssistantProviderConfig masked(AiAssistantProviderConfig doc) {
  mask(doc.client_secret);
  mask(doc.openrouter_api_key);
  mask(doc.self_hosted_api_key);
  return doc;
}

}  // namespace corvantis::config_store
