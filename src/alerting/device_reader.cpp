/*
 * Gathers what one alert evaluation needs to know about a device. The factory packs the stores
 * into immutable shared state and returns a callable over it; each call loads the device with its
 * rows, takes the clock once and looks up the profile. From these it builds the evaluation record
 * and, given both a profile and a rule factory, the rule evaluator. An unknown device gives no
 * reading.
 */
#include "alerting/device_reader.hpp"

#include "profiles/validation.hpp"

namespace corvantis::alerting {

std::map<std::string, MetricValue> metric_values(const std::vector<devices::MetricView>& rows) {
  std::map<std::string, MetricValue> out;
  for (const auto& row : rows) {
    // A row that carries an error is left out even if it also has a value. Of two usable rows with
    // the same name, the later one wins.
    if (row.value && !row.error) out.insert_or_assign(row.name, *row.value);
  }
  return out;
}

DeviceEvaluation device_evaluation(const devices::Device& device, const std::vector<devices::MetricView>& rows,
                                   const profiles::ProfileHandle& profile, TimePoint now) {
  DeviceEvaluation e;
  e.device.id = device.id;
  e.device.ip = device.facts.ip;
  e.device.profile = device.profile;
  e.device.ping_ok = device.ping_ok;
  e.device.snmp_ok = device.snmp_ok;
  e.now = now;
  // Without a profile the rule list stays empty, so evaluate_device_alerts clears the active
  // alerts that are not built in.
  if (profile) {
    e.has_profile = true;
    e.stale_metrics = profiles::stale_metric_names(*profile, rows, now, kUnscheduledMetricIntervalSecs);
    e.rules.reserve(profile->alerts.size());
    for (const auto& rule : profile->alerts) {
      e.rules.push_back(RuleShape{rule.name, rule.enabled, rule.row_metric.has_value()});
    }
  }
  return e;
}

namespace {

struct ReaderState {
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  profiles::ProfileSetHandle profiles;
  RuleEvaluatorFactory rules;
};

awaitable<std::optional<DeviceReading>> read(std::shared_ptr<const ReaderState> s, Uuid id) {
  auto read = co_await s->devices->get_with_metrics(id, s->metrics);
  if (!read) co_return std::nullopt;
  const TimePoint now = std::chrono::system_clock::now();
  const devices::Device& device = read->device;
  const std::vector<devices::MetricView>& rows = read->metrics;
  profiles::ProfileHandle profile;
  if (device.profile && s->profiles) profile = s->profiles->get(*device.profile);
  DeviceReading reading;
  reading.evaluation = device_evaluation(device, rows, profile, now);
  if (profile && s->rules) reading.evaluate_rules = s->rules(profile, metric_values(rows));
  co_return reading;
}

}  // namespace

DeviceReader make_device_reader(devices::DeviceStoreHandle devices, devices::MetricStoreHandle metrics,
                                profiles::ProfileSetHandle profiles, RuleEvaluatorFactory rules) {
  auto state = std::make_shared<const ReaderState>(
      ReaderState{std::move(devices), std::move(metrics), std::move(profiles), std::move(rules)});
  // The coroutine takes its own copy of the state pointer, so a suspended read stays valid after
  // the reader is destroyed.
  return [state](Uuid id) { return read(state, id); };
}

}  // namespace corvantis::alerting
