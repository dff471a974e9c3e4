/*
 * Tests the backup scheduler at two levels: is_backup_due by itself, fed with hand-made times, and
 * whole cycles against a real queue and settings store in a temporary SQLite database. Fixture
 * owns that database and the candidate devices, and its helpers run coroutines to completion on
 * its io_context, so the tests read as sequential code. What the scheduler remembers between calls
 * lives in a LoopState that the test passes in again, so the order of the calls is part of what is
 * tested. Time is an argument too, and no test waits for a clock.
 */
#include "ssh/backup_schedule.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"
#include "queue/payloads.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::config_backup_schedule {
namespace backup_schedule_test {

using db::testing::quiet;
using db::testing::run;
using namespace std::chrono_literals;
using std::chrono::year_month_day;

// Intervals are measured on kStart's steady clock, while kNow dates the job rows; at() moves both
// by the same amount.
const SteadyTime kStart = SteadyTime(std::chrono::hours(1000));
const Timestamp kNow = Timestamp(std::chrono::seconds(1'790'000'000));

LocalTime local_at(year_month_day date, unsigned hour, unsigned minute) {
  LocalTime t;
  t.date = date;
  t.hour = hour;
  t.minute = minute;
  return t;
}

TEST(BackupSchedule, IsBackupDue) {
  const year_month_day d1{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(14)};
  const year_month_day d2{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(15)};
  const LocalTime noon = local_at(d1, 12, 0);
  {
    // Without a schedule a fresh state is not due, whereas a periodic schedule would fire on it at
    // once.
    LoopState s;
    EXPECT_FALSE(is_backup_due(std::nullopt, s, kStart, noon));
  }
  {
    // Periodic: due at once, then after whole intervals measured from the due evaluation.
    LoopState s;
    const Schedule hourly = PeriodicSchedule{3600};
    struct Step {
      std::chrono::seconds at;
      bool due;
    };
    // All steps share one state. The evaluation at 3600 s is due and starts a new interval, so
    // 3610 s is only 10 s into it and 7200 s completes it. An evaluation that is not due must
    // leave the interval's start alone: had 3599 s moved it, 3600 s would not be due.
    for (auto [at, due] : {Step{0s, true}, Step{10s, false}, Step{3599s, false}, Step{3600s, true},
                           Step{3610s, false}, Step{7200s, true}}) {
      EXPECT_EQ(is_backup_due(hourly, s, kStart + at, noon), due) << at.count();
    }
  }
  {
    // Calendar at 02:30 every day: once per local day, in the first evaluation of that minute.
    LoopState s;
    CalendarSchedule c;
    c.time = TimeOfDay{2, 30, 0, 0};
    const Schedule daily = c;
    struct Step {
      LocalTime at;
      bool due;
    };
    // A minute that was missed is not made up for: 02:31 on the second day is not due although
    // nothing ran that day. The last step goes back to 02:30 to show that this refusal did not use
    // up the day.
    for (const auto& [at, due] : {Step{local_at(d1, 2, 29), false}, Step{local_at(d1, 2, 30), true},
                                  Step{local_at(d1, 2, 30), false}, Step{local_at(d1, 2, 31), false},
                                  Step{local_at(d2, 2, 31), false}, Step{local_at(d2, 2, 30), true}}) {
      EXPECT_EQ(is_backup_due(daily, s, kStart, at), due);
    }
  }
}

// A queue and settings store on one SQLite database.
struct Fixture {
  // Declaration order matters: the database is built from io and dir, and both stores from the
  // database, so destruction in reverse order ends the users first.
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "agent.db");
  std::shared_ptr<queue::SqlQueueStore> queue = std::make_shared<queue::SqlQueueStore>(database);
  std::shared_ptr<config_store::SqlSettingsStore> settings = config_store::SqlSettingsStore::create(database, nullptr);
  std::vector<BackupCandidate> devices;
  bool listing_fails = false;

  // The listing reads devices and listing_fails through `this` when it is called, so a test can
  // change them between cycles. Being a coroutine, it throws when awaited, not when called.
  Dependencies deps() {
    return Dependencies{queue, settings, [this]() -> awaitable<std::vector<BackupCandidate>> {
                          if (listing_fails) throw Error("database is gone");
                          co_return devices;
                        }};
  }

  // Enqueues a job in the normal way, then overwrites its row to give it the wanted state and age,
  // counted back from kNow. A random device id and no dedupe key keep the jobs from blocking one
  // another. Binds follow the order of the placeholders.
  std::int64_t job(queue::OperatorAction action, const char* state, std::chrono::seconds age) {
    return run(io, [&]() -> db::awaitable<std::int64_t> {
      queue::OperatorActionPayload p{boost::uuids::random_generator()(), action, "admin"};
      auto id = co_await queue->enqueue(QueueKind::OperatorAction, queue::write_payload(p), std::nullopt);
      db::Statement s("UPDATE jobs SET state = ?, updated_at = ? WHERE id = ?");
      s.bind(std::string(state)).bind(kNow - age).bind(*id);
      co_await database.execute(std::move(s));
      co_return *id;
    });
  }
  bool exists(std::int64_t id) {
    return run(io, [&]() -> db::awaitable<bool> { co_return (co_await queue->get_job(id)).has_value(); });
  }
  // The caller keeps the LoopState, since a fresh one would forget the last sweep and the last due
  // time.
  void cycle(LoopState& state, CycleTime now) {
    run(io, [&]() -> db::awaitable<void> { co_await run_cycle(deps(), state, now); });
  }
  void configure(config_store::ConfigBackupSettings doc) {
    run(io, [&]() -> db::awaitable<void> { co_await settings->set_config_backup(doc); });
  }
  std::vector<queue::Job> pending() {
    return run(io, [&]() -> db::awaitable<std::vector<queue::Job>> {
      queue::JobFilter f;
      f.state = queue::JobState::Pending;
      co_return (co_await queue->list_jobs(QueueKind::OperatorAction, f)).jobs;
    });
  }
};

// The local time stays at its default, so this fits periodic schedules and cycles without one, not
// calendar schedules.
CycleTime at(std::chrono::seconds after_start) {
  return CycleTime{kStart + after_start, kNow + after_start, LocalTime{}};
}

TEST(BackupSchedule, SweepDeletesOldFinishedBackupsOnlyAndEveryPage) {
  Fixture f;
  // 2592000 s is 30 days, the same figure as the cutoff passed to the sweep; the two ages lie one
  // minute to either side of it.
  const auto old = std::chrono::seconds(2592000 + 60);
  const auto young = std::chrono::seconds(2592000 - 60);
  const std::int64_t old_done = f.job(queue::OperatorAction::Backup, "done", old);
  const std::int64_t old_failed = f.job(queue::OperatorAction::Backup, "failed", old);
  const std::int64_t old_cancelled = f.job(queue::OperatorAction::Backup, "cancelled", old);
  const std::int64_t old_pending = f.job(queue::OperatorAction::Backup, "pending", old);
  const std::int64_t old_test = f.job(queue::OperatorAction::Test, "done", old);
  const std::int64_t young_done = f.job(queue::OperatorAction::Backup, "done", young);
  // Many newer finished actions must not shield the old backups behind them.
  std::vector<std::int64_t> newer;
  for (int i = 0; i < 7; ++i) newer.push_back(f.job(queue::OperatorAction::Test, "done", 10s));
  const std::int64_t old_done_2 = f.job(queue::OperatorAction::Backup, "done", old + 5s);

  // The last argument, 2, is far below the eleven rows in state done, so the old backups cannot
  // all be found in one page.
  run(f.io, [&]() -> db::awaitable<void> { co_await sweep_backups(*f.queue, kNow - 2592000s, 2); });
  for (auto [id, kept] : {std::pair{old_done, false}, {old_failed, false}, {old_done_2, false}, {old_cancelled, true},
                          {old_pending, true}, {old_test, true}, {young_done, true}}) {
    EXPECT_EQ(f.exists(id), kept) << id;
  }
  for (auto id : newer) EXPECT_TRUE(f.exists(id));
}

TEST(BackupSchedule, CyclesSweepEveryFiveMinutesAndEnqueueWhenDue) {
  Fixture f;
  const auto old = std::chrono::seconds(2592000 + 60);
  LoopState state;

  // Defaults: scheduled backups off, yet old backups are swept.
  const std::int64_t first = f.job(queue::OperatorAction::Backup, "done", old);
  f.cycle(state, at(0s));
  EXPECT_FALSE(f.exists(first));
  // Within 300 seconds of the last sweep nothing is swept.
  const std::int64_t second = f.job(queue::OperatorAction::Backup, "done", old);
  // The sweep at 0 s counts, so 290 s is too early and 300 s is exactly the interval.
  f.cycle(state, at(290s));
  EXPECT_TRUE(f.exists(second));
  f.cycle(state, at(300s));
  EXPECT_FALSE(f.exists(second));
  EXPECT_TRUE(f.pending().empty());

  // Enabled without a schedule: nothing.
  config_store::ConfigBackupSettings doc;
  doc.enabled = true;
  f.configure(doc);
  const Uuid eligible = boost::uuids::random_generator()();
  const Uuid busy = boost::uuids::random_generator()();
  f.devices = {
      {eligible, true, true, true},
      {boost::uuids::random_generator()(), false, true, true},  // disabled
      {boost::uuids::random_generator()(), true, false, true},  // no profile
      {boost::uuids::random_generator()(), true, true, false},  // no SSH credentials
      {busy, true, true, true},
  };
  f.cycle(state, at(310s));
  EXPECT_TRUE(f.pending().empty());

  // A pending action of a device (any action) keeps its scheduled backup out.
  run(f.io, [&]() -> db::awaitable<void> {
    queue::OperatorActionPayload p{busy, queue::OperatorAction::Test, "admin"};
    co_await f.queue->enqueue(QueueKind::OperatorAction, queue::write_payload(p), queue::device_dedupe_key(busy));
  });
  doc.schedule = PeriodicSchedule{3600};
  f.configure(doc);
  f.cycle(state, at(320s));
  auto jobs = f.pending();
  // One is the busy device's test action, the other the eligible device's backup; the test action
  // was queued first, hence index 1 below.
  ASSERT_EQ(jobs.size(), 2u);
  auto payload = queue::read_payload<queue::OperatorActionPayload>(jobs[1].payload);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, (queue::OperatorActionPayload{eligible, queue::OperatorAction::Backup, "scheduler"}));
  EXPECT_EQ(jobs[1].dedupe_key, boost::uuids::to_string(eligible));
  EXPECT_EQ(json::write(jobs[1].payload), "{\"action\":\"backup\",\"device_id\":\"" + boost::uuids::to_string(eligible) +
                                        "\",\"username\":\"scheduler\"}");

  // Not due again before the interval; a failed listing is dropped and the pass not repeated.
  f.cycle(state, at(330s));
  EXPECT_EQ(f.pending().size(), 2u);
  f.listing_fails = true;
  // 3920 s is one interval after the due pass at 320 s, so this pass is due and calls the failing
  // listing.
  f.cycle(state, at(320s + 3600s));
  f.listing_fails = false;
  f.cycle(state, at(330s + 3600s));
  EXPECT_EQ(f.pending().size(), 2u);
}

TEST(BackupSchedule, AFailedJobListingIsLoggedAndTheLoopGoesOn) {
  Fixture f;
  logging::Capture capture;
  // Without the table the job listing fails, yet the cycle must return normally; an exception
  // leaving it would fail the test here.
  run(f.io, [&]() -> db::awaitable<void> { co_await f.database.execute("DROP TABLE jobs"); });
  LoopState state;
  f.cycle(state, at(0s));
  auto events = capture.find(kSweepFailed);
  ASSERT_EQ(events.size(), 2u);  // one per state
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_TRUE(events[0].field("error").has_value());
}

}  // namespace backup_schedule_test
}  // namespace corvantis::config_backup_schedule
