// The shared vocabulary of the system: job kinds, data domains, schedules, the device address
// sort key, the SNMP and SSH credential model and a few defaults.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvantis {

// ---- Job kinds ---------------------------------------------------------------------------

enum class QueueKind : std::uint8_t {
  Discovery,
  SnmpPoll,
  Dedup,
  ProfileApply,
  MetricPoll,
  AlertEval,
  ReachabilityPoll,
  ServiceCheckPoll,
  NotificationDispatch,
  TopologyRecompute,
  OperatorAction,
};
inline constexpr std::size_t kQueueKindCount = 11;
// Every kind in index order.
extern const std::array<QueueKind, kQueueKindCount> kAllQueueKinds;

// The stored word ("metric_poll").
std::string_view as_str(QueueKind kind) noexcept;
// The word of JSON answers ("MetricPoll").
std::string_view answer_word(QueueKind kind) noexcept;
// Byte-exact match of the whole text against the stored words.
std::optional<QueueKind> queue_kind_from_str(std::string_view text) noexcept;

// ---- Data domains ------------------------------------------------------------------------

enum class Domain : std::uint8_t {
  Settings,
  Alerts,
  Devices,
  DiscoveryConfigs,
  DeviceMetrics,
  Profiles,
  Logs,
  Jobs,
  MaintenanceWindows,
  Notifications,
  Topology,
  GroupAlerts,
};
inline constexpr std::size_t kDomainCount = 12;
extern const std::array<Domain, kDomainCount> kAllDomains;

std::string_view as_str(Domain domain) noexcept;
std::optional<Domain> domain_from_str(std::string_view text) noexcept;

// ---- Schedules ---------------------------------------------------------------------------

struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// Reads "HH:MM", "HH:MM:SS" or "HH:MM:SS.fraction" (one to nine fraction digits).
std::optional<TimeOfDay> parse_time_of_day(std::string_view text) noexcept;
// Writes "HH:MM:SS", followed by 3, 6 or 9 fraction digits only when the fraction is not zero.
std::string format_time_of_day(const TimeOfDay& t);

struct CalendarSchedule {
  std::vector<std::uint32_t> months;         // empty: any month
  std::vector<std::uint32_t> days_of_month;  // empty: any day
  TimeOfDay time;
  friend bool operator==(const CalendarSchedule&, const CalendarSchedule&) = default;
};

struct PeriodicSchedule {
  std::uint64_t interval_secs = 0;
  friend bool operator==(const PeriodicSchedule&, const PeriodicSchedule&) = default;
};

using Schedule = std::variant<CalendarSchedule, PeriodicSchedule>;

// True when a calendar schedule is due at the given local date, hour and minute; the seconds
// of its time play no part. A periodic schedule is never due here.
bool matches_calendar(const Schedule& schedule, std::chrono::year_month_day date, unsigned hour,
                      unsigned minute) noexcept;

// The host's local calendar reading of a point in time, for calendar schedules.
struct LocalTime {
  std::chrono::year_month_day date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};
LocalTime to_local_time(std::chrono::system_clock::time_point t) noexcept;

// ---- Device addresses ---------------------------------------------------------------------

inline constexpr std::int64_t kNonIpv4SortKey = 9223372036854775807;
// The 32-bit value of a strict dotted-quad IPv4 text; anything else sorts last.
std::int64_t ip_sort_key(std::string_view address) noexcept;

// ---- SNMP and SSH credentials ------------------------------------------------------------

enum class SnmpVersion : std::uint8_t { V1, V2c };
enum class SnmpAuthProtocol : std::uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };
enum class SnmpPrivProtocol : std::uint8_t {
  Des,
  Des3,
  Aes128,
  Aes192Blumenthal,
  Aes192Reeder,
  Aes256Blumenthal,
  Aes256Reeder,
};

std::string_view as_str(SnmpVersion v) noexcept;
std::string_view as_str(SnmpAuthProtocol p) noexcept;
std::string_view as_str(SnmpPrivProtocol p) noexcept;
std::optional<SnmpVersion> snmp_version_from_str(std::string_view text) noexcept;
std::optional<SnmpAuthProtocol> snmp_auth_protocol_from_str(std::string_view text) noexcept;
std::optional<SnmpPrivProtocol> snmp_priv_protocol_from_str(std::string_view text) noexcept;

struct SnmpV3AuthCreds {
  SnmpAuthProtocol protocol = SnmpAuthProtocol::Sha1;
  std::string passphrase;  // secret
  friend bool operator==(const SnmpV3AuthCreds&, const SnmpV3AuthCreds&) = default;
};

struct SnmpV3PrivCreds {
  SnmpPrivProtocol protocol = SnmpPrivProtocol::Aes128;
  std::string passphrase;  // secret
  friend bool operator==(const SnmpV3PrivCreds&, const SnmpV3PrivCreds&) = default;
};

struct SnmpV3Credentials {
  std::string user;
  std::optional<SnmpV3AuthCreds> auth;
  std::optional<SnmpV3PrivCreds> priv_;
  friend bool operator==(const SnmpV3Credentials&, const SnmpV3Credentials&) = default;
};

// The "community" variant of SnmpAuth.
struct SnmpCommunity {
  SnmpVersion version = SnmpVersion::V2c;
  std::string community = "public";
  friend bool operator==(const SnmpCommunity&, const SnmpCommunity&) = default;
};

// Tagged by "kind": "community" or "usm_v3".
using SnmpAuth = std::variant<SnmpCommunity, SnmpV3Credentials>;

// Community "public", version v2c.
SnmpAuth default_snmp_auth();

// Trims Unicode white space around the community or the v3 user name; nothing else changes.
void normalize_snmp_auth(SnmpAuth& auth);

struct SnmpCredentials {
  SnmpAuth auth = default_snmp_auth();
  std::uint16_t port = 161;
  friend bool operator==(const SnmpCredentials&, const SnmpCredentials&) = default;
};

// What one SNMP operation talks to.
struct SnmpTarget {
  std::string addr;
  SnmpAuth auth = default_snmp_auth();
  std::uint16_t port = 161;
  std::uint64_t timeout_ms = 2000;
  std::uint32_t retries = 1;
  friend bool operator==(const SnmpTarget&, const SnmpTarget&) = default;
};

// The "password" variant of SshAuth.
struct SshPassword {
  std::string password;  // secret
  friend bool operator==(const SshPassword&, const SshPassword&) = default;
};

// The "private_key" variant of SshAuth.
struct SshPrivateKey {
  std::string private_key;                // secret
  std::optional<std::string> passphrase;  // secret
  friend bool operator==(const SshPrivateKey&, const SshPrivateKey&) = default;
};

// Tagged by "kind": "password" or "private_key".
using SshAuth = std::variant<SshPassword, SshPrivateKey>;

// ---- Assistant provider defaults ---------------------------------------------------------

std::string default_ai_provider();
std::string default_ai_scope();

struct AiAssistantProviderConfig {
  bool enabled = false;
  std::string provider = default_ai_provider();
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string client_scope = default_ai_scope();
  std::optional<std::string> openrouter_api_key;
  std::string openrouter_model;
  std::string self_hosted_base_url;
  std::optional<std::string> self_hosted_api_key;
  std::string self_hosted_model;
  friend bool operator==(const AiAssistantProviderConfig&, const AiAssistantProviderConfig&) = default;
};

}  // namespace corvantis
