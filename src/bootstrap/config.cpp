#include "bootstrap/config.hpp"

#include <limits>

#include "core/durations.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::bootstrap {

namespace {
constexpr std::array<std::string_view, kDbKindCount> kKindWords{
    "postgres", "mysql", "sqlite", "memory", "clickhouse", "cassandra"};
constexpr std::array<std::string_view, kDbKindCount> kKindNames{
    "Postgres", "MySql", "Sqlite", "Memory", "ClickHouse", "Cassandra"};
}  // namespace

std::string_view as_str(DbKind kind) noexcept { return kKindWords[static_cast<std::size_t>(kind)]; }

std::string_view display_name(DbKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<DbKind> db_kind_from_str(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kDbKindCount; ++i)
    if (kKindWords[i] == word) return kAllDbKinds[i];
  return std::nullopt;
}

const DatabaseConnConfig* StorageConfig::find(std::string_view name) const noexcept {
  for (const auto& db : databases)
    if (db.name == name) return &db;
  return nullptr;
}

std::optional<std::string_view> StorageConfig::resolve(Domain domain) const noexcept {
  if (const auto& routed = routing[domain]) return std::string_view(*routed);
  if (default_database) return std::string_view(*default_database);
  return std::nullopt;
}

const std::string& LoggingConfig::console_level() const noexcept {
  return level_console.empty() ? level : level_console;
}
const std::string& LoggingConfig::file_level() const noexcept {
  return level_file.empty() ? level : level_file;
}
const std::string& LoggingConfig::dashboard_level() const noexcept {
  return level_dashboard.empty() ? level : level_dashboard;
}

FileRotation LoggingConfig::rotation() const noexcept {
  if (file_rotation == "hourly") return FileRotation::Hourly;
  if (file_rotation == "never") return FileRotation::Never;
  return FileRotation::Daily;
}

std::optional<std::string_view> LoggingConfig::file_path() const noexcept {
  if (text::trim_white_space(file).empty()) return std::nullopt;
  return std::string_view(file);
}

std::uint64_t ConcurrencyConfig::workers(QueueKind kind) const noexcept {
  switch (kind) {
    case QueueKind::Discovery: return discovery;
    case QueueKind::SnmpPoll: return snmp_poll;
    case QueueKind::Dedup: return dedup;
    case QueueKind::ProfileApply: return profile_apply;
    case QueueKind::MetricPoll: return metric_poll;
    case QueueKind::AlertEval: return alert_eval;
    case QueueKind::ReachabilityPoll: return reachability_poll;
    case QueueKind::ServiceCheckPoll: return service_check_poll;
    case QueueKind::NotificationDispatch: return notification_dispatch;
    case QueueKind::TopologyRecompute: return topology_recompute;
    case QueueKind::OperatorAction: return 1;
  }
  return 1;
}

std::uint64_t ConcurrencyConfig::total() const noexcept {
  std::uint64_t sum = 0;
  for (auto kind : kAllQueueKinds) {
    if (kind == QueueKind::OperatorAction) continue;
    const auto n = workers(kind);
    sum = (n > std::numeric_limits<std::uint64_t>::max() - sum)
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + n;
  }
  return sum;
}

std::uint64_t WorkerPollIntervalConfig::millis(QueueKind kind) const noexcept {
  switch (kind) {
    case QueueKind::Discovery: return discovery_ms;
    case QueueKind::SnmpPoll: return snmp_poll_ms;
    case QueueKind::Dedup: return dedup_ms;
    case QueueKind::ProfileApply: return profile_apply_ms;
    case QueueKind::MetricPoll: return metric_poll_ms;
    case QueueKind::AlertEval: return alert_eval_ms;
    case QueueKind::ReachabilityPoll: return reachability_poll_ms;
    case QueueKind::ServiceCheckPoll: return service_check_poll_ms;
    case QueueKind::NotificationDispatch: return notification_dispatch_ms;
    case QueueKind::TopologyRecompute: return topology_recompute_ms;
    case QueueKind::OperatorAction: return 250;
  }
  return 250;
}

std::chrono::steady_clock::duration saturating_seconds(std::uint64_t secs) noexcept {
  return saturating_duration<std::chrono::steady_clock::duration, std::chrono::seconds>(secs);
}

std::chrono::steady_clock::duration saturating_millis(std::uint64_t millis) noexcept {
  return saturating_duration<std::chrono::steady_clock::duration, std::chrono::milliseconds>(millis);
}

}  // namespace corvantis::bootstrap
