// What an `alert_eval` job reads of its device, once per job: the device record, its current
// metrics and, through the active profile set, the shapes of its profile's rules and the names
// of its stale metrics. The profile is the snapshot's record at the time of the read, so a
// reload during the job does not change what the job evaluates.
#pragma once

#include "alerting/job.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "profiles/profile_set.hpp"

namespace corvantis::alerting {

// The interval a metric without a schedule is polled at, for the stale test.
inline constexpr std::uint64_t kUnscheduledMetricIntervalSecs = 15;

// The values of the metrics that have one and no error, by name: the `metrics` input of every
// rule expression of the job.
std::map<std::string, MetricValue> metric_values(const std::vector<devices::MetricView>& rows);

// One evaluation of the device's profile: built from the device, its metric rows and its
// profile (none: no profile) at `now`.
DeviceEvaluation device_evaluation(const devices::Device& device, const std::vector<devices::MetricView>& rows,
                                   const profiles::ProfileHandle& profile, TimePoint now);

// Evaluates the rules of `profile` against `values` (set once the rule evaluation is wired).
using RuleEvaluatorFactory =
    std::function<RuleEvaluator(profiles::ProfileHandle profile, std::map<std::string, MetricValue> values)>;

// The reader over the stores: the device with its metric rows (`DeviceStore::get_with_metrics`,
// one read where one database holds both), then `now`.
DeviceReader make_device_reader(devices::DeviceStoreHandle devices, devices::MetricStoreHandle metrics,
                                profiles::ProfileSetHandle profiles, RuleEvaluatorFactory rules = {});

}  // namespace corvantis::alerting
