// The device profile document: how a kind of device is recognised (the match expression) and
// what is done with every device of that kind (polled metrics, trap and syslog bindings,
// service checks, alert rules). One record type serves the request body, the answers, the
// journal details, the SQL store and the active profile set.
//
// Reading is strict in the places operators get wrong (duplicate members, wrong types, integer
// ranges) and lenient where old documents carry extra members (unknown keys are skipped).
// Writing normalises: defaults filled in, name-keyed maps in byte order of their keys, every
// member written (absent ones as null). Records are plain values; share them between threads
// only as immutable objects.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "json/core_forms.hpp"
#include "json/typed.hpp"
#include "json/value.hpp"

namespace corvantis::profiles {

enum class DeriveKind : std::uint8_t { Rate, Delta };

// "rate" / "delta".
std::string_view as_str(DeriveKind kind) noexcept;

// An SNMP metric, a scalar or (with `columns`) a table.
struct MetricSpecDetailed {
  std::string oid;
  // Column name to column OID; present (even empty) makes the metric a table.
  std::optional<std::map<std::string, std::string>> columns;
  std::optional<Schedule> schedule;
  std::optional<std::uint64_t> history_retention_secs;
  bool history_keep_last_success = true;
  bool history_keep_last_attempt = true;
  bool enabled = true;
  std::optional<DeriveKind> derive;
  friend bool operator==(const MetricSpecDetailed&, const MetricSpecDetailed&) = default;
};

// A metric read by running a command on the device over SSH.
struct MetricSpecSshCommand {
  std::string command;
  std::optional<Schedule> schedule;
  std::optional<std::uint64_t> history_retention_secs;
  bool history_keep_last_success = true;
  bool history_keep_last_attempt = true;
  bool enabled = true;
  friend bool operator==(const MetricSpecSshCommand&, const MetricSpecSshCommand&) = default;
};

// The bare OID text (every setting at its default), the detailed SNMP form, or a command.
// Told apart in JSON by shape: a string, an object with `oid`, an object with `command`.
using MetricSpec = std::variant<std::string, MetricSpecDetailed, MetricSpecSshCommand>;

// The detailed equivalent of any SNMP form (a bare OID gets every default); none for a command.
std::optional<MetricSpecDetailed> as_detailed(const MetricSpec& spec);
// Whether the metric is polled and its own schedule, whatever its form.
bool metric_enabled(const MetricSpec& spec) noexcept;
const std::optional<Schedule>* metric_schedule(const MetricSpec& spec) noexcept;

struct ProfileMeta {
  std::string name;
  std::int32_t priority = 0;
  friend bool operator==(const ProfileMeta&, const ProfileMeta&) = default;
};

struct MatchSection {
  std::string expression;
  friend bool operator==(const MatchSection&, const MatchSection&) = default;
};

struct MetricsSection {
  std::map<std::string, MetricSpec> poll;
  friend bool operator==(const MetricsSection&, const MetricsSection&) = default;
};

struct TrapEventSpec {
  std::string trap_oid;
  std::map<std::string, std::string> varbinds;  // field name to varbind OID
  std::optional<std::string> key_expression;
  friend bool operator==(const TrapEventSpec&, const TrapEventSpec&) = default;
};

struct TrapSpec {
  std::vector<TrapEventSpec> variants;
  std::optional<std::uint64_t> ttl_secs;
  std::optional<std::uint64_t> history_retention_secs;
  friend bool operator==(const TrapSpec&, const TrapSpec&) = default;
};

struct TrapsSection {
  std::map<std::string, TrapSpec> bindings;
  friend bool operator==(const TrapsSection&, const TrapsSection&) = default;
};

struct SyslogEventSpec {
  std::string pattern;
  std::optional<std::uint8_t> max_severity;
  std::optional<std::uint8_t> facility;
  std::optional<std::string> key_expression;
  friend bool operator==(const SyslogEventSpec&, const SyslogEventSpec&) = default;
};

struct SyslogSpec {
  std::vector<SyslogEventSpec> variants;
  std::optional<std::uint64_t> ttl_secs;
  std::optional<std::uint64_t> history_retention_secs;
  friend bool operator==(const SyslogSpec&, const SyslogSpec&) = default;
};

struct SyslogSection {
  std::map<std::string, SyslogSpec> bindings;
  friend bool operator==(const SyslogSection&, const SyslogSection&) = default;
};

enum class ServiceCheckProtocol : std::uint8_t { Tcp, Http, Https, Ssh };

struct ServiceCheckSpec {
  std::string name;
  ServiceCheckProtocol protocol = ServiceCheckProtocol::Tcp;
  std::optional<std::string> target;
  std::uint16_t port = 0;
  std::optional<std::string> path;
  std::optional<std::uint16_t> expected_status;
  std::optional<std::string> body_contains;
  std::optional<std::uint64_t> timeout_ms;
  bool enabled = true;
  friend bool operator==(const ServiceCheckSpec&, const ServiceCheckSpec&) = default;
};

struct ServiceChecksSection {
  std::vector<ServiceCheckSpec> checks;
  std::optional<Schedule> schedule;
  std::optional<std::uint64_t> history_retention_secs;
  // No checks, no schedule, no retention: the store keeps no row for it.
  bool is_default() const noexcept { return checks.empty() && !schedule && !history_retention_secs; }
  friend bool operator==(const ServiceChecksSection&, const ServiceChecksSection&) = default;
};

struct AlertRule {
  std::string name;
  std::string level;  // kept as written; only alert evaluation interprets it
  std::optional<std::string> row_metric;
  std::optional<std::string> row_key_expression;
  std::string expression;
  std::optional<std::string> deactivation_expression;
  std::optional<std::string> facts_expression;
  std::string message;
  std::optional<std::uint64_t> clear_after_seconds;
  std::optional<std::uint64_t> activate_after_seconds;
  std::optional<std::uint64_t> flap_window_seconds;
  std::optional<std::uint32_t> flap_threshold;
  bool enabled = true;
  friend bool operator==(const AlertRule&, const AlertRule&) = default;
};

struct ProfileFile {
  ProfileMeta profile;
  MatchSection match;
  MetricsSection metrics;
  TrapsSection traps;
  SyslogSection syslog;
  ServiceChecksSection service_checks;
  std::vector<AlertRule> alerts;
  // Never read from or written to JSON: empty in a parsed body, the fingerprint of the
  // sections in a record the store listed.
  std::string profile_version;
  friend bool operator==(const ProfileFile&, const ProfileFile&) = default;
};

// Reads a request body (or any JSON text) into a profile; the failure carries the message, the
// member path and the position.
std::expected<ProfileFile, json::ReadError> read_profile_file(std::string_view text);
// Compact JSON text, members in declared order, every member written.
std::string profile_to_text(const ProfileFile& profile);
// The same members as a JSON value (objects sorted by key), for journal details.
json::Value profile_to_json_value(const ProfileFile& profile);

}  // namespace corvantis::profiles

// ---- JSON descriptions ------------------------------------------------------------------------

namespace corvantis::json {

namespace profile_detail {
// An optional member that a shorter array form may also leave out: absent, null or missing
// from the end of an array is none.
template <class C, class T>
constexpr auto absent(std::string_view name, std::optional<T> C::*member) {
  return defaulted(name, member, [] { return std::optional<T>{}; });
}
}  // namespace profile_detail

template <>
struct Words<profiles::DeriveKind> {
  static constexpr std::array<std::string_view, 2> words = {"rate", "delta"};
};
template <>
struct Words<profiles::ServiceCheckProtocol> {
  static constexpr std::array<std::string_view, 4> words = {"tcp", "http", "https", "ssh"};
};

template <>
struct Binding<profiles::ProfileMeta> {
  static constexpr std::string_view name = "ProfileMeta";
  static constexpr auto fields = std::tuple{
      required("name", &profiles::ProfileMeta::name),
      defaulted("priority", &profiles::ProfileMeta::priority),
  };
};

template <>
struct Binding<profiles::MatchSection> {
  static constexpr std::string_view name = "MatchSection";
  static constexpr auto fields = std::tuple{required("expression", &profiles::MatchSection::expression)};
};

template <>
struct Binding<profiles::MetricSpecDetailed> {
  using T = profiles::MetricSpecDetailed;
  static constexpr std::string_view name = "variant MetricSpec::Detailed";
  static constexpr auto fields = std::tuple{
      required("oid", &T::oid),
      profile_detail::absent("columns", &T::columns),
      profile_detail::absent("schedule", &T::schedule),
      profile_detail::absent("history_retention_secs", &T::history_retention_secs),
      defaulted("history_keep_last_success", &T::history_keep_last_success, [] { return true; }),
      defaulted("history_keep_last_attempt", &T::history_keep_last_attempt, [] { return true; }),
      defaulted("enabled", &T::enabled, [] { return true; }),
      profile_detail::absent("derive", &T::derive),
  };
};

template <>
struct Binding<profiles::MetricSpecSshCommand> {
  using T = profiles::MetricSpecSshCommand;
  static constexpr std::string_view name = "variant MetricSpec::SshCommand";
  static constexpr auto fields = std::tuple{
      required("command", &T::command),
      profile_detail::absent("schedule", &T::schedule),
      profile_detail::absent("history_retention_secs", &T::history_retention_secs),
      defaulted("history_keep_last_success", &T::history_keep_last_success, [] { return true; }),
      defaulted("history_keep_last_attempt", &T::history_keep_last_attempt, [] { return true; }),
      defaulted("enabled", &T::enabled, [] { return true; }),
  };
};

// The forms tried in order on the buffered value; nothing when none reads.
std::optional<profiles::MetricSpec> metric_spec_from_content(const Content& c);

template <>
struct Binding<profiles::MetricSpec> {
  static constexpr bool custom = true;
  static constexpr std::string_view name = "MetricSpec";
  template <class In>
  static profiles::MetricSpec read(In& in) {
    return read_untagged<profiles::MetricSpec>(in, name, [](const Content& c) { return metric_spec_from_content(c); });
  }
  static void write(std::string& out, const profiles::MetricSpec& m);
  static Value to_value(const profiles::MetricSpec& m);
};

template <>
struct Binding<profiles::MetricsSection> {
  static constexpr std::string_view name = "MetricsSection";
  static constexpr auto fields = std::tuple{defaulted("poll", &profiles::MetricsSection::poll)};
};

template <>
struct Binding<profiles::TrapEventSpec> {
  using T = profiles::TrapEventSpec;
  static constexpr std::string_view name = "TrapEventSpec";
  static constexpr auto fields = std::tuple{
      required("trap_oid", &T::trap_oid),
      defaulted("varbinds", &T::varbinds),
      profile_detail::absent("key_expression", &T::key_expression),
  };
};

template <>
struct Binding<profiles::TrapSpec> {
  using T = profiles::TrapSpec;
  static constexpr std::string_view name = "TrapSpec";
  static constexpr auto fields = std::tuple{
      required("variants", &T::variants),
      profile_detail::absent("ttl_secs", &T::ttl_secs),
      profile_detail::absent("history_retention_secs", &T::history_retention_secs),
  };
};

template <>
struct Binding<profiles::TrapsSection> {
  static constexpr std::string_view name = "TrapsSection";
  static constexpr auto fields = std::tuple{defaulted("bindings", &profiles::TrapsSection::bindings)};
};

template <>
struct Binding<profiles::SyslogEventSpec> {
  using T = profiles::SyslogEventSpec;
  static constexpr std::string_view name = "SyslogEventSpec";
  static constexpr auto fields = std::tuple{
      required("pattern", &T::pattern),
      profile_detail::absent("max_severity", &T::max_severity),
      profile_detail::absent("facility", &T::facility),
      profile_detail::absent("key_expression", &T::key_expression),
  };
};

template <>
struct Binding<profiles::SyslogSpec> {
  using T = profiles::SyslogSpec;
  static constexpr std::string_view name = "SyslogSpec";
  static constexpr auto fields = std::tuple{
      required("variants", &T::variants),
      profile_detail::absent("ttl_secs", &T::ttl_secs),
      profile_detail::absent("history_retention_secs", &T::history_retention_secs),
  };
};

template <>
struct Binding<profiles::SyslogSection> {
  static constexpr std::string_view name = "SyslogSection";
  static constexpr auto fields = std::tuple{defaulted("bindings", &profiles::SyslogSection::bindings)};
};

template <>
struct Binding<profiles::ServiceCheckSpec> {
  using T = profiles::ServiceCheckSpec;
  static constexpr std::string_view name = "ServiceCheckSpec";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("protocol", &T::protocol),
      profile_detail::absent("target", &T::target),
      required("port", &T::port),
      profile_detail::absent("path", &T::path),
      profile_detail::absent("expected_status", &T::expected_status),
      profile_detail::absent("body_contains", &T::body_contains),
      profile_detail::absent("timeout_ms", &T::timeout_ms),
      defaulted("enabled", &T::enabled, [] { return true; }),
  };
};

template <>
struct Binding<profiles::ServiceChecksSection> {
  using T = profiles::ServiceChecksSection;
  static constexpr std::string_view name = "ServiceChecksSection";
  static constexpr auto fields = std::tuple{
      defaulted("checks", &T::checks),
      profile_detail::absent("schedule", &T::schedule),
      profile_detail::absent("history_retention_secs", &T::history_retention_secs),
  };
};

template <>
struct Binding<profiles::AlertRule> {
  using T = profiles::AlertRule;
  static constexpr std::string_view name = "AlertRule";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("level", &T::level),
      profile_detail::absent("row_metric", &T::row_metric),
      profile_detail::absent("row_key_expression", &T::row_key_expression),
      required("expression", &T::expression),
      profile_detail::absent("deactivation_expression", &T::deactivation_expression),
      profile_detail::absent("facts_expression", &T::facts_expression),
      required("message", &T::message),
      profile_detail::absent("clear_after_seconds", &T::clear_after_seconds),
      profile_detail::absent("activate_after_seconds", &T::activate_after_seconds),
      profile_detail::absent("flap_window_seconds", &T::flap_window_seconds),
      profile_detail::absent("flap_threshold", &T::flap_threshold),
      defaulted("enabled", &T::enabled, [] { return true; }),
  };
};

template <>
struct Binding<profiles::ProfileFile> {
  using T = profiles::ProfileFile;
  static constexpr std::string_view name = "ProfileFile";
  static constexpr auto fields = std::tuple{
      required("profile", &T::profile),
      required("match", &T::match),
      defaulted("metrics", &T::metrics),
      defaulted("traps", &T::traps),
      defaulted("syslog", &T::syslog),
      defaulted("service_checks", &T::service_checks),
      defaulted("alerts", &T::alerts),
  };
};

}  // namespace corvantis::json
