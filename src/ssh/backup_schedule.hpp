// The configuration backup schedule: a loop that, every 10 seconds, deletes backup jobs older
// than the retention (at most every 300 seconds, also while scheduled backups are off) and,
// when the configured schedule is due, enqueues one backup action for every enabled device
// with a profile and SSH credentials. It takes no backups itself: the operator action worker
// runs what it enqueues.
//
// One loop per process, started once at start-up; its state lives in its own frame. It
// shares the stores with the rest of the process and coordinates with the operator action
// worker only through the job table (the device id is the jobs' de-duplication key).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "config_store/settings_store.hpp"
#include "core/types.hpp"
#include "journal/retention.hpp"
#include "queue/store.hpp"

namespace corvantis::config_backup_schedule {

using Uuid = boost::uuids::uuid;
using SteadyTime = std::chrono::steady_clock::time_point;
using Timestamp = queue::Timestamp;
template <class T>
using awaitable = queue::awaitable<T>;

inline constexpr std::string_view kTarget = "corvantis_agent::config_backup_schedule";
inline constexpr std::string_view kSweepFailed = "configuration backup retention sweep failed";
inline constexpr std::string_view kSchedulerUser = "scheduler";
inline constexpr std::chrono::seconds kCyclePeriod{10};
inline constexpr std::chrono::seconds kSweepSpacing{300};
inline constexpr std::int64_t kSweepPage = 500;

// What the schedule needs to know of a device.
struct BackupCandidate {
  Uuid id{};
  bool enabled = false;
  bool has_profile = false;
  bool has_ssh_credentials = false;
};
// Every device, in the store's order; a failure is thrown.
using DeviceLister = std::function<awaitable<std::vector<BackupCandidate>>()>;

// In memory only; lost at a restart and not reset when the settings change.
struct LoopState {
  std::optional<SteadyTime> last_periodic_run;
  std::optional<std::chrono::year_month_day> last_calendar_day;
  std::optional<SteadyTime> last_sweep;
};

// Whether a pass is due now; advances the state when it is. A periodic schedule is due at its
// first evaluation and then every `interval_secs` whole seconds; a calendar schedule at most
// once per local day, in the first evaluation within its hour and minute.
bool is_backup_due(const std::optional<Schedule>& schedule, LoopState& state, SteadyTime now,
                   const LocalTime& local);

// Deletes the done and failed backup jobs last updated before `cutoff`, reading every page
// (the oldest first) so none outlives the retention however many newer actions exist. A
// failed listing is logged and ends that state's pass; failed deletions are skipped.
awaitable<void> sweep_backups(queue::QueueAdmin& queue, Timestamp cutoff, std::int64_t page_size = kSweepPage);

struct Dependencies {
  std::shared_ptr<queue::QueueStore> queue;
  config_store::SettingsStoreHandle settings;
  DeviceLister list_devices;
};

// The current readings of the clocks for one cycle.
struct CycleTime {
  SteadyTime monotonic;
  Timestamp utc;
  LocalTime local;
};

// One cycle after its sleep: settings, sweep when due, and the pass when enabled and due.
awaitable<void> run_cycle(const Dependencies& deps, LoopState& state, const CycleTime& now);

// Sleeps a cycle period, runs a cycle, for ever; ends only when `stop` is requested.
awaitable<void> run(Dependencies deps, std::shared_ptr<journal::LoopClock> clock, std::stop_token stop = {});

}  // namespace corvantis::config_backup_schedule
