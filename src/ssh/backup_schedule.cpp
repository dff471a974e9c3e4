/*
 * Sleeps, reads the clocks, loads the settings, sweeps old jobs when that is due and then enqueues
 * backups when the schedule is due. The loop's state belongs to run and is passed by reference
 * through run_cycle to is_backup_due, which both reads and advances it. Errors are contained close
 * to where they arise: a failed delete or enqueue costs one item, a failed listing one pass, and
 * anything else one cycle.
 */
#include "ssh/backup_schedule.hpp"

#include "core/attempt.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::config_backup_schedule {

using logging::field;

bool is_backup_due(const std::optional<Schedule>& schedule, LoopState& state, SteadyTime now,
                   const LocalTime& local) {
  if (!schedule) return false;
  if (const auto* periodic = std::get_if<PeriodicSchedule>(&*schedule)) {
    if (state.last_periodic_run) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_periodic_run).count();
      // The sign is tested before the cast, since -1 as unsigned would be huge and count as due.
      // Fractions are dropped: with an interval of 60, 59.9 seconds counts as 59 and waits.
      if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < periodic->interval_secs) return false;
    }
    // The next interval runs from this evaluation, so it rounds up to whole cycles: 25 seconds
    // with 10-second cycles gives a run about every 30.
    state.last_periodic_run = now;
    return true;
  }
  // Several cycles fall within one matching minute; the stored date stops all but the first. It is
  // stored only on a match, so earlier evaluations do not use up the day.
  if (state.last_calendar_day == local.date) return false;
  if (!matches_calendar(*schedule, local.date, local.hour, local.minute)) return false;
  state.last_calendar_day = local.date;
  return true;
}

awaitable<void> sweep_backups(queue::QueueAdmin& queue, Timestamp cutoff, std::int64_t page_size) {
  for (auto state : {queue::JobState::Done, queue::JobState::Failed}) {
    queue::JobFilter filter;
    filter.state = state;
    filter.sort = queue::JobSort::UpdatedAt;
    filter.descending = false;
    filter.limit = page_size;
    filter.offset = 0;
    for (;;) {
      const auto listed = co_await attempt(queue.list_jobs(QueueKind::OperatorAction, filter));
      if (!listed) {
        CORVANTIS_LOG_WARN(kTarget, kSweepFailed, field("error", logging::error_text(listed.error())));
        break;
      }
      const queue::JobPage& page = *listed;
      std::int64_t deleted = 0;
      bool reached_cutoff = false;
      for (const auto& job : page.jobs) {
        // Rows come oldest first, so the first one at or after the cutoff ends the search; a job
        // updated exactly at the cutoff is kept.
        if (!(job.updated_at < cutoff)) {
          reached_cutoff = true;
          break;
        }
        auto payload = queue::read_payload<queue::OperatorActionPayload>(job.payload);
        if (!payload || payload->action != queue::OperatorAction::Backup) continue;
        bool gone = false;
        // A failed deletion leaves the row counted as present, so the offset moves past it and the
        // loop cannot keep rereading the same page.
        try {
          gone = co_await queue.delete_job(job.id);
        } catch (...) {
        }
        if (gone) ++deleted;
      }
      // A page below the limit is the last. After a full page of 500 with 120 deleted, the offset
      // grows by 380, the rows still in front.
      if (reached_cutoff || static_cast<std::int64_t>(page.jobs.size()) < filter.limit) break;
      // Deleted rows no longer take places in front of the next page.
      filter.offset += static_cast<std::int64_t>(page.jobs.size()) - deleted;
    }
  }
}

awaitable<void> run_cycle(const Dependencies& deps, LoopState& state, const CycleTime& now) {
  const config_store::ConfigBackupSettings settings = co_await deps.settings->config_backup();

  if (!state.last_sweep || now.monotonic - *state.last_sweep >= kSweepSpacing) {
    // A retention beyond the clock's range leaves nothing old enough to delete.
    if (auto cutoff = journal::retention_cutoff(now.utc, settings.retention_secs)) {
      co_await sweep_backups(*deps.queue, *cutoff);
    }
    // Set even when there was no cutoff or a listing failed, so the next attempt waits for the
    // full spacing; an exception from the sweep skips this line.
    state.last_sweep = now.monotonic;
  }

  if (!settings.enabled) co_return;
  // Must follow the enabled check, because asking advances the state: a disabled schedule would
  // otherwise use up its runs. The run is recorded before devices are listed, so a failed listing
  // waits for the next due time.
  if (!is_backup_due(settings.schedule, state, now.monotonic, now.local)) co_return;

  std::vector<BackupCandidate> devices;
  try {
    devices = co_await deps.list_devices();
  } catch (...) {
    co_return;
  }
  for (const auto& device : devices) {
    if (!device.enabled || !device.has_profile || !device.has_ssh_credentials) continue;
    queue::OperatorActionPayload payload;
    payload.device_id = device.id;
    payload.action = queue::OperatorAction::Backup;
    payload.username = std::string(kSchedulerUser);
    try {
      auto value = queue::write_payload(payload);
      co_await deps.queue->enqueue(QueueKind::OperatorAction, std::move(value), queue::device_dedupe_key(device.id));
    } catch (...) {
    }
  }
}

// The dependencies and clock are taken by value so the coroutine frame owns them for as long as
// the loop is suspended.
awaitable<void> run(Dependencies deps, std::shared_ptr<journal::LoopClock> clock, std::stop_token stop) {
  LoopState state;
  for (;;) {
    const bool slept = co_await clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kCyclePeriod), stop);
    // The stop token is given only to the sleep, so a cycle already under way finishes first.
    if (!slept) co_return;
    // Read once per cycle so all its decisions share one moment: steady time for spacing, UTC for
    // the cutoff, local time for the calendar.
    CycleTime now{std::chrono::steady_clock::now(), clock->now(), LocalTime{}};
    now.local = to_local_time(std::chrono::system_clock::now());
    try {
      co_await run_cycle(deps, state, now);
    } catch (...) {
      // Nothing a cycle meets ends the loop; the next cycle starts afresh.
    }
  }
}

}  // namespace corvantis::config_backup_schedule
