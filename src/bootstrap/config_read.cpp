// Maps a parsed TOML document onto Config. Every section follows one rule: a table (keys
// matched exactly, unknown keys skipped, absent keys defaulted) or a positional array of the
// values in key order. The first failure, in file order, is reported with its position.

#include "bootstrap/toml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "bootstrap/config.hpp"
#include "bootstrap/toml_error.hpp"
#include "core/error.hpp"

namespace corvantis::bootstrap {

namespace {

// A reading failure: the reason and the source region it points at.
struct ReadFailure {
  std::string reason;
  toml::source_region where;
};

[[noreturn]] void fail(const toml::node& at, std::string reason) {
  throw ReadFailure{std::move(reason), at.source()};
}

// Debug-style quoting of a text inside a message: "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// What a node is, as the type errors name it: "integer `5`", "string \"x\"", "map".
std::string unexpected(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + quoted(*n.value<std::string_view>());
    case toml::node_type::integer:
      return "integer `" + std::to_string(*n.value_exact<std::int64_t>()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(*n.value_exact<double>()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (*n.value_exact<bool>() ? "true" : "false") + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    default: return "unknown";
  }
}

[[noreturn]] void wrong_type(const toml::node& n, std::string_view expected) {
  fail(n, "invalid type: " + unexpected(n) + ", expected " + std::string(expected));
}

// ---- Value readers ---------------------------------------------------------------------------

// A secret's value never appears in a message, only its type.
std::string read_secret(const toml::node& n) {
  if (auto s = n.value_exact<std::string>()) return std::move(*s);
  std::string what = unexpected(n);
  if (const auto tick = what.find_first_of("`\""); tick != std::string::npos)
    what.resize(tick - 1);
  fail(n, "invalid type: " + what + ", expected a string");
}

std::string read_string(const toml::node& n, std::string_view expected = "a string") {
  if (auto s = n.value_exact<std::string>()) return std::move(*s);
  wrong_type(n, expected);
}

template <class U>
U read_uint(const toml::node& n, std::string_view width) {
  if (!n.is_integer()) wrong_type(n, width);
  const auto v = *n.value_exact<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
    fail(n, "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(width));
  return static_cast<U>(v);
}

std::uint16_t read_u16(const toml::node& n) { return read_uint<std::uint16_t>(n, "u16"); }
std::uint32_t read_u32(const toml::node& n) { return read_uint<std::uint32_t>(n, "u32"); }
std::uint64_t read_u64(const toml::node& n) { return read_uint<std::uint64_t>(n, "u64"); }

bool read_bool(const toml::node& n) {
  if (auto b = n.value_exact<bool>()) return *b;
  wrong_type(n, "a boolean");
}

double read_f64(const toml::node& n) {
  if (auto d = n.value_exact<double>()) return *d;
  if (auto i = n.value_exact<std::int64_t>()) return static_cast<double>(*i);
  wrong_type(n, "f64");
}

const toml::array& read_seq(const toml::node& n) {
  if (auto a = n.as_array()) return *a;
  wrong_type(n, "a sequence");
}

std::vector<std::string> read_string_list(const toml::node& n) {
  std::vector<std::string> out;
  for (const auto& e : read_seq(n)) out.push_back(read_string(e));
  return out;
}

std::vector<IpAddr> read_ip_list(const toml::node& n) {
  std::vector<IpAddr> out;
  for (const auto& e : read_seq(n)) {
    auto s = e.value_exact<std::string_view>();
    if (!s) wrong_type(e, "IP address");
    auto ip = parse_ip_addr(*s);
    if (!ip) fail(e, "invalid IP address syntax");
    out.push_back(*ip);
  }
  return out;
}

constexpr std::string_view kKindList =
    "one of `postgres`, `mysql`, `sqlite`, `memory`, `clickhouse`, `cassandra`";

DbKind kind_of_word(const toml::node& at, std::string_view word) {
  if (auto k = db_kind_from_str(word)) return *k;
  fail(at, "unknown variant `" + std::string(word) + "`, expected " + std::string(kKindList));
}

// A word, or the word as the only key of an inline table holding an empty table.
DbKind read_kind(const toml::node& n) {
  if (auto s = n.value_exact<std::string_view>()) return kind_of_word(n, *s);
  if (auto t = n.as_table()) {
    if (t->empty()) fail(n, "wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) fail(n, "wanted exactly 1 element, more than 1 element");
    for (auto&& [key, value] : *t) {
      const DbKind kind = kind_of_word(n, key.str());
      const auto* inner = value.as_table();
      if (!inner || !inner->empty()) wrong_type(value, "unit variant");
      return kind;
    }
  }
  fail(n, "wanted string or table");
}

// ---- Records ---------------------------------------------------------------------------------

template <class R>
struct Field {
  std::string_view key;
  void (*read)(const toml::node&, R&);
};

// Table entries in the order of the file (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(t.size());
  for (const auto& [k, v] : t) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// Reads a record from a table or a positional array. The first `required` fields must be
// present (their absence is reported in field order after the last entry).
template <class R, std::size_t N>
R read_record(const toml::node& n, std::string_view struct_name,
              const std::array<Field<R>, N>& fields, std::size_t required = 0) {
  R record{};
  if (const auto* t = n.as_table()) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : in_file_order(*t)) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key->str()) {
          fields[i].read(*value, record);
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < required; ++i)
      if (!seen[i]) fail(n, "missing field `" + std::string(fields[i].key) + "`");
    return record;
  }
  if (const auto* a = n.as_array()) {
    if (a->size() < required)
      fail(n, "invalid length " + std::to_string(a->size()) + ", expected " +
                  std::string(struct_name) + " with " + std::to_string(N) + " elements");
    for (std::size_t i = 0; i < N && i < a->size(); ++i) fields[i].read(*a->get(i), record);
    return record;
  }
  wrong_type(n, struct_name);
}

#define CV_FIELD(R, key, expr) \
  Field<R> { #key, [](const toml::node& v, R& r) { r.key = expr; } }

const std::array<Field<DatabaseConnConfig>, 10> kDatabaseFields{{
    CV_FIELD(DatabaseConnConfig, name, read_string(v)),
    CV_FIELD(DatabaseConnConfig, kind, read_kind(v)),
    CV_FIELD(DatabaseConnConfig, host, read_string(v)),
    CV_FIELD(DatabaseConnConfig, port, read_u16(v)),
    CV_FIELD(DatabaseConnConfig, database, read_string(v)),
    CV_FIELD(DatabaseConnConfig, username, read_string(v)),
    CV_FIELD(DatabaseConnConfig, password, read_secret(v)),
    CV_FIELD(DatabaseConnConfig, file_path, read_string(v, "path string")),
    CV_FIELD(DatabaseConnConfig, pool_max_connections, read_u32(v)),
    CV_FIELD(DatabaseConnConfig, sqlite_busy_timeout_secs, read_u64(v)),
}};

#define CV_ROUTE(key, domain)                                                  \
  Field<DomainRouting> {                                                       \
    #key, [](const toml::node& v, DomainRouting& r) { r[domain] = read_string(v); } \
  }

const std::array<Field<DomainRouting>, kDomainCount> kRoutingFields{{
    CV_ROUTE(settings, Domain::Settings),
    CV_ROUTE(alerts, Domain::Alerts),
    CV_ROUTE(devices, Domain::Devices),
    CV_ROUTE(discovery_configs, Domain::DiscoveryConfigs),
    CV_ROUTE(device_metrics, Domain::DeviceMetrics),
    CV_ROUTE(profiles, Domain::Profiles),
    CV_ROUTE(logs, Domain::Logs),
    CV_ROUTE(jobs, Domain::Jobs),
    CV_ROUTE(maintenance_windows, Domain::MaintenanceWindows),
    CV_ROUTE(notifications, Domain::Notifications),
    CV_ROUTE(topology, Domain::Topology),
    CV_ROUTE(group_alerts, Domain::GroupAlerts),
}};

std::vector<DatabaseConnConfig> read_databases(const toml::node& n) {
  std::vector<DatabaseConnConfig> out;
  for (const auto& e : read_seq(n))
    out.push_back(read_record(e, "struct DatabaseConnConfig", kDatabaseFields, 2));
  return out;
}

const std::array<Field<StorageConfig>, 3> kStorageFields{{
    CV_FIELD(StorageConfig, databases, read_databases(v)),
    CV_FIELD(StorageConfig, default_database, read_string(v)),
    CV_FIELD(StorageConfig, routing, read_record(v, "struct DomainRouting", kRoutingFields)),
}};

const std::array<Field<ServerConfig>, 3> kServerFields{{
    CV_FIELD(ServerConfig, addr, read_string(v)),
    CV_FIELD(ServerConfig, enable_rest, read_bool(v)),
    CV_FIELD(ServerConfig, enable_webui, read_bool(v)),
}};

const std::array<Field<LoggingConfig>, 7> kLoggingFields{{
    CV_FIELD(LoggingConfig, level, read_string(v)),
    CV_FIELD(LoggingConfig, level_console, read_string(v)),
    CV_FIELD(LoggingConfig, level_file, read_string(v)),
    CV_FIELD(LoggingConfig, level_dashboard, read_string(v)),
    CV_FIELD(LoggingConfig, file, read_string(v)),
    CV_FIELD(LoggingConfig, file_rotation, read_string(v)),
    CV_FIELD(LoggingConfig, buffer_size, read_u64(v)),
}};

const std::array<Field<ConcurrencyConfig>, 10> kConcurrencyFields{{
    CV_FIELD(ConcurrencyConfig, discovery, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, snmp_poll, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, dedup, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, profile_apply, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, metric_poll, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, alert_eval, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, reachability_poll, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, service_check_poll, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, notification_dispatch, read_u64(v)),
    CV_FIELD(ConcurrencyConfig, topology_recompute, read_u64(v)),
}};

const std::array<Field<PollIntervalsConfig>, 14> kPollIntervalFields{{
    CV_FIELD(PollIntervalsConfig, identity_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, metric_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, profiles_reload_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, discovery_schedule_check_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, metric_history_cleanup_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, reachability_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, alert_cleanup_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, dead_device_cleanup_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, group_alert_sweep_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, logs_cleanup_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, journal_cleanup_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, trap_ttl_sweep_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, syslog_ttl_sweep_secs, read_u64(v)),
    CV_FIELD(PollIntervalsConfig, service_check_secs, read_u64(v)),
}};

const std::array<Field<WorkerPollIntervalConfig>, 10> kWorkerPollFields{{
    CV_FIELD(WorkerPollIntervalConfig, discovery_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, snmp_poll_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, dedup_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, profile_apply_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, metric_poll_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, alert_eval_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, reachability_poll_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, service_check_poll_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, notification_dispatch_ms, read_u64(v)),
    CV_FIELD(WorkerPollIntervalConfig, topology_recompute_ms, read_u64(v)),
}};

const std::array<Field<ReclaimConfig>, 2> kReclaimFields{{
    CV_FIELD(ReclaimConfig, check_interval_secs, read_u64(v)),
    CV_FIELD(ReclaimConfig, stale_after_secs, read_u64(v)),
}};

template <class L>
constexpr std::array<Field<L>, 5> listener_fields() {
  return {{
      CV_FIELD(L, enabled, read_bool(v)),
      CV_FIELD(L, bind_addr, read_string(v)),
      CV_FIELD(L, ingest_concurrency, read_u64(v)),
      CV_FIELD(L, rate_limit_per_source_per_sec, read_u32(v)),
      CV_FIELD(L, allowed_sources, read_string_list(v)),
  }};
}
const auto kSnmpTrapFields = listener_fields<SnmpTrapConfig>();
const auto kSyslogFields = listener_fields<SyslogConfig>();

const std::array<Field<LoginRateLimitConfig>, 5> kLoginFields{{
    CV_FIELD(LoginRateLimitConfig, burst_capacity, read_u32(v)),
    CV_FIELD(LoginRateLimitConfig, refill_per_sec, read_f64(v)),
    CV_FIELD(LoginRateLimitConfig, sweep_interval_secs, read_u64(v)),
    CV_FIELD(LoginRateLimitConfig, stale_after_secs, read_u64(v)),
    CV_FIELD(LoginRateLimitConfig, trusted_proxy_ips, read_ip_list(v)),
}};

const std::array<Field<Config>, 10> kConfigFields{{
    CV_FIELD(Config, storage, read_record(v, "struct StorageConfig", kStorageFields)),
    CV_FIELD(Config, server, read_record(v, "struct ServerConfig", kServerFields)),
    CV_FIELD(Config, logging, read_record(v, "struct LoggingConfig", kLoggingFields)),
    CV_FIELD(Config, concurrency,
             read_record(v, "struct ConcurrencyConfig", kConcurrencyFields)),
    CV_FIELD(Config, poll_intervals,
             read_record(v, "struct PollIntervalsConfig", kPollIntervalFields)),
    CV_FIELD(Config, worker_poll_interval,
             read_record(v, "struct WorkerPollIntervalConfig", kWorkerPollFields)),
    CV_FIELD(Config, reclaim, read_record(v, "struct ReclaimConfig", kReclaimFields)),
    CV_FIELD(Config, snmp_trap, read_record(v, "struct SnmpTrapConfig", kSnmpTrapFields)),
    CV_FIELD(Config, syslog, read_record(v, "struct SyslogConfig", kSyslogFields)),
    CV_FIELD(Config, login_rate_limit,
             read_record(v, "struct LoginRateLimitConfig", kLoginFields)),
}};

#undef CV_FIELD
#undef CV_ROUTE

std::size_t marker_width(const toml::source_region& r) {
  if (r.end.line == r.begin.line && r.end.column > r.begin.column)
    return r.end.column - r.begin.column;
  return 1;
}

}  // namespace

Config Config::parse_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw Error(detail::render_toml_error(text, at.line, at.column, 1, e.description()));
  }
  try {
    // The document root is a table, so the root reader never reports a type error.
    return read_record(root, "struct Config", kConfigFields);
  } catch (const ReadFailure& f) {
    throw Error(detail::render_toml_error(text, f.where.begin.line, f.where.begin.column,
                                          marker_width(f.where), f.reason));
  }
}

}  // namespace corvantis::bootstrap
