// The device-level part of an alert evaluation job: the built-in alerts (device down, SNMP
// down, stale metrics), the clearing of stale-metric alerts whose metric is fresh again, and
// the clearing of alerts whose rule left the device's profile. Each single evaluation goes
// through the shared condition state and is handed at once to the transition, which is awaited
// before the next evaluation starts.
//
// The job's inputs are read once by the caller (device, stale metric names, the shapes of the
// profile's rules, one `now`); nothing here reads a store except through the transition. Safe
// to run for several devices (or twice for one device) at once: the shared state is the
// condition state and the stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerting/condition_state.hpp"
#include "alerting/transition.hpp"

namespace corvantis::alerting {

inline constexpr std::string_view kDeviceDown = "system.device_down";
inline constexpr std::string_view kSnmpDown = "system.snmp_down";
inline constexpr std::string_view kStaleMetric = "system.stale_metric";
inline constexpr std::string_view kDeviceDownMessage = "Устройство не отвечает на ping";
inline constexpr std::string_view kSnmpDownMessage = "SNMP недоступен";

bool is_builtin_alert(std::string_view name) noexcept;
std::string stale_message(std::string_view metric);        // "Метрика '{}' не обновляется вовремя"
std::string fresh_again_message(std::string_view metric);  // "Метрика '{}' снова обновляется"
std::string rule_removed_message(std::string_view rule);   // "Правило '{}' удалено из активного профиля"

// A rule's level word: exactly "warning" or "critical", anything else (other letter case
// included) is Info.
AlertLevel rule_level(std::string_view word) noexcept;

// What the job knows of its device.
struct EvalDevice {
  Uuid id{};
  std::string ip;
  std::optional<std::string> profile;
  std::optional<bool> ping_ok;  // none while not yet measured
  std::optional<bool> snmp_ok;
};

// What the orphan check needs of one alert rule of the device's profile.
struct RuleShape {
  std::string name;
  bool enabled = false;
  bool row_rule = false;  // has a `row_metric`
};

struct DeviceEvaluation {
  EvalDevice device;
  // Whether the device's profile was found; without one there are no rules and no stale
  // metrics, and every stale-metric alert clears.
  bool has_profile = false;
  std::vector<std::string> stale_metrics;  // metric-name order
  std::vector<RuleShape> rules;            // profile order
  TimePoint now{};
};

// Evaluates one observation with no activation delay and no flap detection and applies its
// transition.
awaitable<void> evaluate_system_alert(const TransitionContext& context, AlertStateStore& state,
                                      const DeviceEvaluation& job, std::string_view name,
                                      std::optional<std::string> row_key, std::string message, AlertLevel level,
                                      bool condition, bool clear_condition);

// The built-in alerts, stale clears and orphan clears of one device, in that order.
awaitable<void> evaluate_device_alerts(const TransitionContext& context, AlertStateStore& state,
                                       const DeviceEvaluation& job);

}  // namespace corvantis::alerting
