// The static configuration of the process: the ten sections of the TOML file with their
// defaults, loading and validation. Read once at start-up and never changed afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/ip.hpp"
#include "core/types.hpp"

namespace corvantis::bootstrap {

// ---- Storage -------------------------------------------------------------------------------

enum class DbKind : std::uint8_t { Postgres, MySql, Sqlite, Memory, ClickHouse, Cassandra };
inline constexpr std::size_t kDbKindCount = 6;
inline constexpr std::array<DbKind, kDbKindCount> kAllDbKinds{
    DbKind::Postgres, DbKind::MySql,      DbKind::Sqlite,
    DbKind::Memory,   DbKind::ClickHouse, DbKind::Cassandra};

// The word of the file and of JSON ("postgres").
std::string_view as_str(DbKind kind) noexcept;
// The name messages print for a kind ("Postgres", "MySql").
std::string_view display_name(DbKind kind) noexcept;
// Byte-exact match against the six words.
std::optional<DbKind> db_kind_from_str(std::string_view word) noexcept;
// Postgres, MySql, Sqlite and Memory: the kinds every store can live on.
constexpr bool is_sql(DbKind kind) noexcept {
  return kind == DbKind::Postgres || kind == DbKind::MySql || kind == DbKind::Sqlite ||
         kind == DbKind::Memory;
}

inline constexpr std::uint32_t kDefaultPoolMaxConnections = 64;
// The name of the in-memory database that serves every domain when none is configured.
inline constexpr std::string_view kImplicitMemoryDatabase = "__implicit_memory__";

// One configured database; keys a kind does not use are kept and ignored.
struct DatabaseConnConfig {
  std::string name;
  DbKind kind = DbKind::Memory;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> database;  // the keyspace for Cassandra
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret: never logged or answered
  std::optional<std::string> file_path;
  std::optional<std::uint32_t> pool_max_connections;  // unset counts as 64
  std::uint64_t sqlite_busy_timeout_secs = 5;

  std::uint32_t effective_pool_max_connections() const noexcept {
    return pool_max_connections.value_or(kDefaultPoolMaxConnections);
  }
  friend bool operator==(const DatabaseConnConfig&, const DatabaseConnConfig&) = default;
};

// One optional database name per data domain; unset means the default database.
struct DomainRouting {
  std::array<std::optional<std::string>, kDomainCount> by_domain{};

  std::optional<std::string>& operator[](Domain d) noexcept {
    return by_domain[static_cast<std::size_t>(d)];
  }
  const std::optional<std::string>& operator[](Domain d) const noexcept {
    return by_domain[static_cast<std::size_t>(d)];
  }
  friend bool operator==(const DomainRouting&, const DomainRouting&) = default;
};

struct StorageConfig {
  std::vector<DatabaseConnConfig> databases;
  std::optional<std::string> default_database;
  DomainRouting routing;

  // The first entry of that name, or null.
  const DatabaseConnConfig* find(std::string_view name) const noexcept;
  // The name a domain is served by: its routing value, else the default database; none when
  // neither is set.
  std::optional<std::string_view> resolve(Domain domain) const noexcept;
  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// ---- Server and logging ----------------------------------------------------------------------

struct ServerConfig {
  std::string addr = "127.0.0.1:8088";
  bool enable_rest = true;
  bool enable_webui = true;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// The log target under which the SQL access layer reports each statement it runs.
inline constexpr std::string_view kSqlLogTarget = "corvantis_sql";
// Info by default, the SQL access layer's own target at warn.
inline constexpr std::string_view kDefaultLogLevel = "info,corvantis_sql=warn";

enum class FileRotation : std::uint8_t { Hourly, Daily, Never };

struct LoggingConfig {
  std::string level{kDefaultLogLevel};
  std::string level_console;
  std::string level_file;
  std::string level_dashboard;
  std::string file = "logs/corvantis.log";
  std::string file_rotation = "daily";
  std::uint64_t buffer_size = 1000;

  // Each output's own filter text when not empty (blanks count as text), else `level`.
  const std::string& console_level() const noexcept;
  const std::string& file_level() const noexcept;
  const std::string& dashboard_level() const noexcept;
  // "hourly" and "never" exactly; any other text rolls daily.
  FileRotation rotation() const noexcept;
  // The log file path, or none when `file` is empty or only white space.
  std::optional<std::string_view> file_path() const noexcept;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// ---- Workers and periods ---------------------------------------------------------------------

// Workers per job kind (operator_action always runs one and has no key).
struct ConcurrencyConfig {
  std::uint64_t discovery = 4;
  std::uint64_t snmp_poll = 8;
  std::uint64_t dedup = 4;
  std::uint64_t profile_apply = 4;
  std::uint64_t metric_poll = 8;
  std::uint64_t alert_eval = 4;
  std::uint64_t reachability_poll = 8;
  std::uint64_t service_check_poll = 8;
  std::uint64_t notification_dispatch = 8;
  std::uint64_t topology_recompute = 8;

  // The worker count of a kind; OperatorAction gives 1.
  std::uint64_t workers(QueueKind kind) const noexcept;
  // Sum of the ten keys, saturating.
  std::uint64_t total() const noexcept;
  friend bool operator==(const ConcurrencyConfig&, const ConcurrencyConfig&) = default;
};

// Idle sleep of a worker per job kind, in milliseconds.
struct WorkerPollIntervalConfig {
  std::uint64_t discovery_ms = 500;
  std::uint64_t snmp_poll_ms = 500;
  std::uint64_t dedup_ms = 500;
  std::uint64_t profile_apply_ms = 500;
  std::uint64_t metric_poll_ms = 1000;
  std::uint64_t alert_eval_ms = 500;
  std::uint64_t reachability_poll_ms = 500;
  std::uint64_t service_check_poll_ms = 500;
  std::uint64_t notification_dispatch_ms = 500;
  std::uint64_t topology_recompute_ms = 500;

  // The idle sleep of a kind in milliseconds; OperatorAction gives 250.
  std::uint64_t millis(QueueKind kind) const noexcept;
  friend bool operator==(const WorkerPollIntervalConfig&, const WorkerPollIntervalConfig&) =
      default;
};

// Periods of the recurring jobs and loops, in seconds. Also the settings document
// "poll_intervals", which the file section only seeds.
struct PollIntervalsConfig {
  std::uint64_t identity_secs = 300;
  std::uint64_t metric_secs = 15;
  std::uint64_t profiles_reload_secs = 5;
  std::uint64_t discovery_schedule_check_secs = 30;
  std::uint64_t metric_history_cleanup_secs = 3600;
  std::uint64_t reachability_secs = 60;
  std::uint64_t alert_cleanup_secs = 3600;
  std::uint64_t dead_device_cleanup_secs = 3600;
  std::uint64_t group_alert_sweep_secs = 30;
  std::uint64_t logs_cleanup_secs = 3600;
  std::uint64_t journal_cleanup_secs = 3600;
  std::uint64_t trap_ttl_sweep_secs = 60;
  std::uint64_t syslog_ttl_sweep_secs = 60;
  std::uint64_t service_check_secs = 60;
  friend bool operator==(const PollIntervalsConfig&, const PollIntervalsConfig&) = default;
};

struct ReclaimConfig {
  std::uint64_t check_interval_secs = 30;
  std::uint64_t stale_after_secs = 300;
  friend bool operator==(const ReclaimConfig&, const ReclaimConfig&) = default;
};

// ---- Listeners and login throttle ----------------------------------------------------------

struct SnmpTrapConfig {
  bool enabled = false;
  std::string bind_addr = "0.0.0.0:1162";
  std::uint64_t ingest_concurrency = 8;  // 0 counts as 1
  std::uint32_t rate_limit_per_source_per_sec = 20;
  std::vector<std::string> allowed_sources;

  // The allow-list, or corvantis::Error with the first bad entry's message.
  AllowList parse_allowed_sources() const;
  friend bool operator==(const SnmpTrapConfig&, const SnmpTrapConfig&) = default;
};

struct SyslogConfig {
  bool enabled = false;
  std::string bind_addr = "0.0.0.0:1514";
  std::uint64_t ingest_concurrency = 8;  // 0 counts as 1
  std::uint32_t rate_limit_per_source_per_sec = 20;
  std::vector<std::string> allowed_sources;

  AllowList parse_allowed_sources() const;
  friend bool operator==(const SyslogConfig&, const SyslogConfig&) = default;
};

// Parses allow-list entries in order; throws corvantis::Error with the first bad entry's
// message.
AllowList parse_allowed_sources(const std::vector<std::string>& entries);

struct LoginRateLimitConfig {
  std::uint32_t burst_capacity = 5;
  double refill_per_sec = 1.0 / 60.0;
  std::uint64_t sweep_interval_secs = 900;  // 0 counts as 1
  std::uint64_t stale_after_secs = 3600;    // 0 counts as 1
  std::vector<IpAddr> trusted_proxy_ips;
  friend bool operator==(const LoginRateLimitConfig&, const LoginRateLimitConfig&) = default;
};

// ---- The whole file ----------------------------------------------------------------------------

struct Config {
  StorageConfig storage;
  ServerConfig server;
  LoggingConfig logging;
  ConcurrencyConfig concurrency;
  PollIntervalsConfig poll_intervals;
  WorkerPollIntervalConfig worker_poll_interval;
  ReclaimConfig reclaim;
  SnmpTrapConfig snmp_trap;
  SyslogConfig syslog;
  LoginRateLimitConfig login_rate_limit;

  // Every section at its defaults: what a missing or empty file gives.
  static Config defaults() { return Config{}; }
  // Reads config_path() through load_from_path.
  static Config load();
  // Reads, parses and validates the file; a missing file gives the defaults. Throws
  // corvantis::Error ("reading {path}: {reason}", "{path}: TOML parse error at ...", or the
  // validation message).
  static Config load_from_path(const std::string& path);
  // Parses TOML text (no validation); throws corvantis::Error whose message is the TOML
  // reader's message without a path.
  static Config parse_toml(std::string_view text);
  // Throws corvantis::Error with the first failing check's message (and cause, if any).
  void validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// $CONFIG_FILE when set and valid UTF-8 (taken unchanged, even empty), else "config.toml".
std::string config_path();

// ---- Durations -------------------------------------------------------------------------------

// Spans from configured counts. Counts up to 2^64-1 overflow the clocks' nanosecond
// durations, so these saturate at the largest representable span instead of wrapping.
std::chrono::steady_clock::duration saturating_seconds(std::uint64_t secs) noexcept;
std::chrono::steady_clock::duration saturating_millis(std::uint64_t millis) noexcept;

}  // namespace corvantis::bootstrap
