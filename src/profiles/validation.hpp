// The rules of a profile that reading the document does not enforce (checked before a save),
// derived metrics (names and values) and the effective key expression of a binding variant.
// Pure functions over the document types; none touches a store, a lock or the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "profiles/document.hpp"

namespace corvantis::profiles {

// The first fault of the trap bindings (name order, variants in order), or nothing.
std::optional<std::string> validate_trap_bindings(const std::map<std::string, TrapSpec>& bindings);
// The same for syslog bindings; patterns compile as ingest compiles them.
std::optional<std::string> validate_syslog_bindings(const std::map<std::string, SyslogSpec>& bindings);
// The first metric whose derived name is another declared metric's name, or nothing.
std::optional<std::string> derived_metric_names(const std::map<std::string, MetricSpec>& poll);

// "<name>_rate" / "<name>_delta".
std::string derived_metric_name(std::string_view metric, DeriveKind kind);

// The key expression trimmed of Unicode white space; nothing when absent or blank.
std::optional<std::string> effective_key_expression(const TrapEventSpec& variant);
std::optional<std::string> effective_key_expression(const SyslogEventSpec& variant);

// True for texts such as 1.3.6: at least two dot-separated parts, each of ASCII digits only.
bool is_oid_shaped(std::string_view text) noexcept;

// The refusal text of an SSH command metric's command, or nothing when it may run: at most
// 256 bytes after trimming, none of the shell's special characters, and a read-only first word.
std::optional<std::string> ssh_command_error(std::string_view metric_name, std::string_view command);

using TimePoint = std::chrono::system_clock::time_point;

// The change since the previous sample of an integer metric: the difference (delta) or the
// difference per second (rate). Nothing without a previous sample, when the value went down,
// when less than a millisecond passed, or when the difference overflows.
template <class MetricValue>
std::optional<MetricValue> derived_metric_value(DeriveKind kind, const std::optional<MetricValue>& previous,
                                                std::optional<TimePoint> previous_at, const MetricValue& current,
                                                TimePoint current_at) {
  if (!previous || !previous_at) return std::nullopt;
  const auto* prev = std::get_if<std::int64_t>(&previous->value);
  const auto* cur = std::get_if<std::int64_t>(&current.value);
  if (prev == nullptr || cur == nullptr || *cur < *prev) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(current_at - *previous_at).count();
  const double seconds = static_cast<double>(ms) / 1000.0;
  if (!(seconds > 0)) return std::nullopt;
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(*cur, *prev, &diff)) return std::nullopt;
  MetricValue out{};
  if (kind == DeriveKind::Delta)
    out.value = diff;
  else
    out.value = static_cast<double>(diff) / seconds;
  return out;
}

// The names (in name order) of the profile's metrics whose last poll attempt is more than
// twice their interval ago. Only enabled metrics without a schedule or with a periodic one
// count; a metric without a current row, or switched off on the device, is not stale.
// `Row` has `name`, `enabled_override` (std::optional<bool>) and `last_attempt_at`.
template <class Rows>
std::vector<std::string> stale_metric_names(const ProfileFile& profile, const Rows& rows, TimePoint now,
                                            std::uint64_t fallback_interval_secs) {
  std::vector<std::string> out;
  for (const auto& [name, spec] : profile.metrics.poll) {
    if (!metric_enabled(spec)) continue;
    const auto& schedule = *metric_schedule(spec);
    if (schedule && !std::holds_alternative<PeriodicSchedule>(*schedule)) continue;
    const typename Rows::value_type* row = nullptr;
    for (const auto& r : rows)
      if (r.name == name) {
        row = &r;
        break;
      }
    if (row == nullptr) continue;
    if (row->enabled_override && !*row->enabled_override) continue;
    std::uint64_t interval = schedule ? std::get<PeriodicSchedule>(*schedule).interval_secs : fallback_interval_secs;
    if (interval == 0) interval = 1;
    // Twice an interval beyond what a time span holds is never exceeded.
    constexpr std::uint64_t kMaxSecs =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000 / 2);
    if (interval > kMaxSecs) continue;
    const auto limit = std::chrono::seconds(static_cast<std::int64_t>(interval * 2));
    if (now - row->last_attempt_at > limit) out.push_back(name);
  }
  return out;
}

}  // namespace corvantis::profiles
