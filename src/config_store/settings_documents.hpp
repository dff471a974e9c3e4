// The run-time settings documents: ten small records kept as JSON objects under fixed keys of
// the `settings` table. Each record is described once here; the same description reads a
// stored value or a request body and writes the stored form (every member present, absent
// optionals as null, keys in byte order).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/config.hpp"
#include "core/types.hpp"
#include "json/core_forms.hpp"
#include "json/typed.hpp"

namespace corvantis::config_store {

using bootstrap::PollIntervalsConfig;
using corvantis::AiAssistantProviderConfig;

// Each default stands twice: as the member initialiser here and as the function in the record's
// Binding below. Code that builds a record uses the first, a JSON read that lacks the member uses
// the second, so both must change together.
struct PingConfig {
  std::uint64_t timeout_ms = 2000;
  std::uint32_t retries = 1;
  friend bool operator==(const PingConfig&, const PingConfig&) = default;
};

// An unset period and a period of 0 are different values: an absent or null member reads as
// nullopt, while a stored 0 comes back as 0. The same holds for the two retention records that
// follow.
struct LogRetentionConfig {
  std::optional<std::uint64_t> retention_secs;
  friend bool operator==(const LogRetentionConfig&, const LogRetentionConfig&) = default;
};
struct AlertRetentionConfig {
  std::optional<std::uint64_t> retention_secs;
  friend bool operator==(const AlertRetentionConfig&, const AlertRetentionConfig&) = default;
};
struct JournalRetentionConfig {
  std::optional<std::uint64_t> retention_secs;
  friend bool operator==(const JournalRetentionConfig&, const JournalRetentionConfig&) = default;
};

// 0 leaves the dead device clean-up off.
struct DeadDeviceRetentionConfig {
  // Here 0 takes the role that nullopt has in the other retention records, so the member is a
  // plain integer and refuses null. The store also answers 0 when the document is absent or
  // unreadable, so a failed read leaves the clean-up off.
  std::uint64_t unreachable_for_secs = 0;
  friend bool operator==(const DeadDeviceRetentionConfig&, const DeadDeviceRetentionConfig&) = default;
};

// Reading does not tie enabled to schedule: a document may be enabled and still have no schedule,
// so code that uses the record has to handle that pair.
struct ConfigBackupSettings {
  bool enabled = false;
  std::optional<Schedule> schedule;
  std::uint64_t timeout_secs = 30;
  // 1024 * 1024 bytes, that is 1 MiB.
  std::uint64_t max_size_bytes = 1048576;
  // 30 days: 30 * 86400 seconds.
  std::uint64_t retention_secs = 2592000;
  friend bool operator==(const ConfigBackupSettings&, const ConfigBackupSettings&) = default;
};

// The secrets hold plain text here; the settings store keeps them sealed at rest.
struct NotificationProviderConfig {
  std::optional<std::string> smtp_host;
  // The 16-bit type is also the range check: a JSON value of 65536 or -1 is refused on reading
  // instead of being cut down to fit.
  std::uint16_t smtp_port = 587;
  std::optional<std::string> smtp_username;
  std::optional<std::string> smtp_password;
  std::optional<std::string> smtp_from_address;
  std::optional<std::string> telegram_bot_token;
  friend bool operator==(const NotificationProviderConfig&, const NotificationProviderConfig&) = default;
};

// The persisted SNMPv3 identity of the notification receiver; both members are required.
struct TrapEngineState {
  // In JSON the bytes are an array of numbers from 0 to 255, so {0x80, 0, 0, 1} is written as
  // [128,0,0,1]. A string of hex digits is refused.
  std::vector<std::uint8_t> engine_id;
  // This 0 serves only records built in code. A JSON document without the member is refused, so a
  // missing counter cannot pass for a real 0.
  std::uint32_t engine_boots = 0;
  friend bool operator==(const TrapEngineState&, const TrapEngineState&) = default;
};

// The keys of the `settings` table.
namespace keys {
// These strings are stored data, not just labels: once one is changed, a row saved under the old
// string is no longer found under the new one.
inline constexpr std::string_view poll_intervals = "poll_intervals";
inline constexpr std::string_view alert_retention = "alert_retention";
inline constexpr std::string_view ping_config = "ping_config";
inline constexpr std::string_view dead_device_retention = "dead_device_retention";
inline constexpr std::string_view log_retention = "log_retention";
inline constexpr std::string_view journal_retention = "journal_retention";
inline constexpr std::string_view trap_engine_state = "trap_engine_state";
inline constexpr std::string_view notification_provider = "notification_provider";
inline constexpr std::string_view ai_assistant_provider = "ai_assistant_provider";
inline constexpr std::string_view config_backup = "config_backup";
}  // namespace keys

// Reads a document from a stored JSON value (no position, no path in the failure).
template <class T>
std::expected<T, json::ReadError> document_from_value(const json::Value& value) {
  // Binding<T> is specialised further down, which works because T is dependent and the lookup
  // waits for instantiation. A use of these four templates with one of the records must therefore
  // come after that record's Binding.
  return json::from_value<T>(value);
}
// Reads a document from a request body: positions, member paths, duplicate members refused.
template <class T>
std::expected<T, json::ReadError> document_from_text(std::string_view text) {
  return json::from_text<T>(text);
}
// The stored form: every member present, absent optionals as null, keys in byte order.
template <class T>
json::Value document_to_value(const T& doc) {
  // Since the keys are sorted, moving an entry in a Binding leaves the stored form as it was.
  // Renaming one does not: rows already stored still carry the old member name.
  return json::to_value(doc);
}
// The answer form: members in declaration order, absent optionals as null.
template <class T>
std::string document_to_text(const T& doc) {
  // Here the order of the Binding's entries is visible to the client, so moving an entry changes
  // the answer.
  return json::to_text(doc);
}

}  // namespace corvantis::config_store

namespace corvantis::json {

// The record is declared elsewhere with its own initialisers, and the functions here must give the
// same numbers. The test that compares an empty object with a default record holds the two
// together.
template <>
struct Binding<bootstrap::PollIntervalsConfig> {
  using T = bootstrap::PollIntervalsConfig;
  static constexpr std::string_view name = "PollIntervalsConfig";
  // A missing member takes its function's value, so a document stored before an interval was added
  // still reads. An explicit null is not the same as missing and is refused for these plain
  // integers.
  static constexpr auto fields = std::tuple{
      defaulted("identity_secs", &T::identity_secs, [] { return std::uint64_t{300}; }),
      defaulted("metric_secs", &T::metric_secs, [] { return std::uint64_t{15}; }),
      defaulted("profiles_reload_secs", &T::profiles_reload_secs, [] { return std::uint64_t{5}; }),
      defaulted("discovery_schedule_check_secs", &T::discovery_schedule_check_secs,
                [] { return std::uint64_t{30}; }),
      defaulted("metric_history_cleanup_secs", &T::metric_history_cleanup_secs,
                [] { return std::uint64_t{3600}; }),
      defaulted("reachability_secs", &T::reachability_secs, [] { return std::uint64_t{60}; }),
      defaulted("alert_cleanup_secs", &T::alert_cleanup_secs, [] { return std::uint64_t{3600}; }),
      defaulted("dead_device_cleanup_secs", &T::dead_device_cleanup_secs, [] { return std::uint64_t{3600}; }),
      defaulted("group_alert_sweep_secs", &T::group_alert_sweep_secs, [] { return std::uint64_t{30}; }),
      defaulted("logs_cleanup_secs", &T::logs_cleanup_secs, [] { return std::uint64_t{3600}; }),
      defaulted("journal_cleanup_secs", &T::journal_cleanup_secs, [] { return std::uint64_t{3600}; }),
      defaulted("trap_ttl_sweep_secs", &T::trap_ttl_sweep_secs, [] { return std::uint64_t{60}; }),
      defaulted("syslog_ttl_sweep_secs", &T::syslog_ttl_sweep_secs, [] { return std::uint64_t{60}; }),
      defaulted("service_check_secs", &T::service_check_secs, [] { return std::uint64_t{60}; }),
  };
};

template <>
struct Binding<config_store::PingConfig> {
  using T = config_store::PingConfig;
  // The name reaches the caller in type errors, as in "expected struct PingConfig".
  static constexpr std::string_view name = "PingConfig";
  // The order of entries also matters for reading, because a record may come as an array matched
  // by position: [700] gives timeout_ms 700 and leaves retries at 1, while three elements are
  // refused.
  static constexpr auto fields = std::tuple{
      defaulted("timeout_ms", &T::timeout_ms, [] { return std::uint64_t{2000}; }),
      defaulted("retries", &T::retries, [] { return std::uint32_t{1}; }),
  };
};

// The three retention documents share a shape but stay distinct records with their own names.
#define CORVANTIS_RETENTION_BINDING_(TYPE)                                                  \
  template <>                                                                               \
  struct Binding<config_store::TYPE> {                                                      \
    static constexpr std::string_view name = #TYPE;                                         \
    static constexpr auto fields = std::tuple{                                              \
        defaulted("retention_secs", &config_store::TYPE::retention_secs),                   \
    };                                                                                      \
  };
// The macro turns its argument into the record's name as well, so a type error names the right one
// of the three. With no default function, a missing retention_secs reads as nullopt, the same as
// null.
CORVANTIS_RETENTION_BINDING_(LogRetentionConfig)
CORVANTIS_RETENTION_BINDING_(AlertRetentionConfig)
CORVANTIS_RETENTION_BINDING_(JournalRetentionConfig)
#undef CORVANTIS_RETENTION_BINDING_

template <>
struct Binding<config_store::DeadDeviceRetentionConfig> {
  using T = config_store::DeadDeviceRetentionConfig;
  static constexpr std::string_view name = "DeadDeviceRetentionConfig";
  // No function is needed, because the value wanted for a missing member is plain 0.
  static constexpr auto fields = std::tuple{defaulted("unreachable_for_secs", &T::unreachable_for_secs)};
};

// Only the members whose default differs from the empty value of their type carry a function.
// Without one, a document lacking timeout_secs would not get its 30 seconds; enabled and schedule
// fall back to false and nullopt.
template <>
struct Binding<config_store::ConfigBackupSettings> {
  using T = config_store::ConfigBackupSettings;
  static constexpr std::string_view name = "ConfigBackupSettings";
  static constexpr auto fields = std::tuple{
      defaulted("enabled", &T::enabled),
      defaulted("schedule", &T::schedule),
      defaulted("timeout_secs", &T::timeout_secs, [] { return std::uint64_t{30}; }),
      defaulted("max_size_bytes", &T::max_size_bytes, [] { return std::uint64_t{1048576}; }),
      defaulted("retention_secs", &T::retention_secs, [] { return std::uint64_t{2592000}; }),
  };
};

// The names smtp_password and telegram_bot_token are repeated in the settings store, which finds
// the secrets to keep by JSON name. A rename here must be made there too, or a kept secret would
// be looked for under the wrong name.
template <>
struct Binding<config_store::NotificationProviderConfig> {
  using T = config_store::NotificationProviderConfig;
  static constexpr std::string_view name = "NotificationProviderConfig";
  // The port is the one member that refuses null, since its type is not optional. The text members
  // take null and absence alike as nullopt.
  static constexpr auto fields = std::tuple{
      defaulted("smtp_host", &T::smtp_host),
      defaulted("smtp_port", &T::smtp_port, [] { return std::uint16_t{587}; }),
      defaulted("smtp_username", &T::smtp_username),
      defaulted("smtp_password", &T::smtp_password),
      defaulted("smtp_from_address", &T::smtp_from_address),
      defaulted("telegram_bot_token", &T::telegram_bot_token),
  };
};

// As with the notification record, the three secret members, client_secret and the two API keys,
// are listed again by JSON name in the settings store, and the names have to agree.
template <>
struct Binding<AiAssistantProviderConfig> {
  using T = AiAssistantProviderConfig;
  static constexpr std::string_view name = "AiAssistantProviderConfig";
  // Leaving provider out selects the default, but sending it as null is an error. A null
  // client_secret is accepted and means that none is set.
  static constexpr auto fields = std::tuple{
      defaulted("enabled", &T::enabled),
      defaulted("provider", &T::provider, [] { return default_ai_provider(); }),
      defaulted("client_id", &T::client_id),
      defaulted("client_secret", &T::client_secret),
      defaulted("client_scope", &T::client_scope, [] { return default_ai_scope(); }),
      defaulted("openrouter_api_key", &T::openrouter_api_key),
      defaulted("openrouter_model", &T::openrouter_model),
      defaulted("self_hosted_base_url", &T::self_hosted_base_url),
      defaulted("self_hosted_api_key", &T::self_hosted_api_key),
      defaulted("self_hosted_model", &T::self_hosted_model),
  };
};

template <>
struct Binding<config_store::TrapEngineState> {
  using T = config_store::TrapEngineState;
  static constexpr std::string_view name = "TrapEngineState";
  // Both are required, so the array form needs exactly both elements too: [[1]] holds just an
  // engine_id and fails with length 1. An empty engine_id array counts as present.
  static constexpr auto fields = std::tuple{
      required("engine_id", &T::engine_id),
      required("engine_boots", &T::engine_boots),
  };
};

}  // namespace corvantis::json
