// The write procedures of the settings documents behind the configuration API: the checks of
// each document, the read of the stored document, the write, and the two sides the audit
// journal compares. Provider documents also trim their texts and keep stored secrets that a
// request leaves blank, but only while the secret still goes where it went before.
//
// Stateless functions over a SettingsStore; they may run concurrently (two writes of one
// document race, the last one stays, each compares against what its own read found).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "config_store/settings_store.hpp"
#include "json/value.hpp"

namespace corvantis::config_store {

inline constexpr std::string_view kRetentionRefusal = "retention_secs must be greater than zero or null";
inline constexpr std::string_view kBackupLimitsRefusal = "invalid backup limits";
inline constexpr std::string_view kBackupIntervalRefusal = "periodic backup interval must be at least 60 seconds";

// What a successful write stored: the stored document it replaced (none when none was
// stored; the stored value as it is when it no longer read as the document) and the document
// written, both in their stored JSON form with secrets in clear. The caller masks both before
// comparing them.
struct SettingsWrite {
  std::optional<json::Value> before;
  json::Value after;
};

// A write refused by its checks: the whole 400 message. Nothing was read or written.
struct SettingsRefusal {
  std::string message;
};

using WriteResult = std::expected<SettingsWrite, SettingsRefusal>;

// The checks alone, first failure first; none when the document passes.
std::optional<SettingsRefusal> check_retention(const std::optional<std::uint64_t>& retention_secs);
std::optional<SettingsRefusal> check_config_backup(const ConfigBackupSettings& doc);

// Each one checks, reads the stored document (a failing read throws and nothing is written),
// writes the new document (failures throw) and answers both sides. A stored value that no
// longer reads as the document is replaced whole; it is the side the new document is compared
// with. A field the request left out has already taken the document's default.
awaitable<WriteResult> write_ping_config(SettingsStore& store, PingConfig doc);
awaitable<WriteResult> write_poll_intervals(SettingsStore& store, PollIntervalsConfig doc);
awaitable<WriteResult> write_log_retention(SettingsStore& store, LogRetentionConfig doc);
awaitable<WriteResult> write_alert_retention(SettingsStore& store, AlertRetentionConfig doc);
awaitable<WriteResult> write_journal_retention(SettingsStore& store, JournalRetentionConfig doc);
awaitable<WriteResult> write_dead_device_retention(SettingsStore& store,
                                                                              DeadDeviceRetentionConfig doc);
awaitable<WriteResult> write_config_backup(SettingsStore& store, ConfigBackupSettings doc);

// Provider documents: the marked texts are trimmed (Unicode white space; `provider` is stored
// as sent); a secret given as absent, null or blank keeps the stored one when its destination
// is unchanged: `smtp_password` while `smtp_host` and `smtp_port` stay, `self_hosted_api_key`
// while `self_hosted_base_url` stays; `telegram_bot_token`, `client_secret` and
// `openrouter_api_key` authenticate to fixed services and are always kept. A kept secret is
// carried over in its stored, sealed form, so one this process cannot open is not lost. A
// blank secret that is not kept is stored absent, as every blank secret is when the stored
// document no longer reads (there is nothing to keep).
awaitable<WriteResult> write_notification_provider(SettingsStore& store,
                                                                              NotificationProviderConfig doc);
awaitable<WriteResult> write_ai_assistant_provider(SettingsStore& store,
                                                                             AiAssistantProviderConfig doc);

// The answer form of a provider document: each secret that holds a text is shown as "", an
// absent one stays null.
NotificationProviderConfig masked(NotificationProviderConfig doc);
AiAssistantProviderConfig masked(AiAssistantProviderConfig doc);

}  // namespace corvantis::config_store
