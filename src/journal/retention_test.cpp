/*
 * Tests the cutoff arithmetic, single cycles, the repeating loop and finally both real clean-ups
 * against a database. The earlier loop tests replace time with FakeClock and the store with
 * Recorder, while the periods still come from a real settings store in a temporary SQLite file.
 * FakeClock decides how many cycles run, and Recorder notes each cutoff it is asked to prune. The
 * last test uses the system clock and therefore waits for real periods.
 */
#include "journal/retention.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "log_store/sql_store.hpp"
#include "migration/migrator.hpp"
#include "migration/test_support.hpp"

namespace corvantis::journal {
namespace retention_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

const Timestamp kNow = Clock::time_point(seconds(1'790'000'000));

// A clock standing at kNow whose sleeps return at once; `on_sleep` runs inside each sleep, and
// the sleeps after the first `cycles` ones report a stop.
class FakeClock final : public LoopClock {
 public:
  std::vector<milliseconds> sleeps;
  std::size_t cycles = 1;
  std::function<awaitable<void>()> on_sleep;

  Timestamp now() override { return kNow; }
  awaitable<bool> sleep(milliseconds d, std::stop_token) override {
    sleeps.push_back(d);
    if (on_sleep) co_await on_sleep();
    // The current sleep is already counted: with `cycles` at 2, sleeps one and two answer true and
    // the third answers false. With 0, the very first one reports a stop.
    co_return sleeps.size() <= cycles;
  }
};

// Member order matters: the database is built from `io` and `dir`, and the store from the
// database. Destruction runs in reverse, so each is gone before what it depends on.
struct Settings {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "settings.db");
  std::shared_ptr<config_store::SqlSettingsStore> store = config_store::SqlSettingsStore::create(database, nullptr);

  db::awaitable<void> journal_period(std::uint64_t secs) {
    // Reads the whole document and changes one key, so the other periods keep their values when it
    // is written back.
    auto doc = co_await store->poll_intervals();
    doc.journal_cleanup_secs = secs;
    co_await store->set_poll_intervals(doc);
  }
};

// A loop over recorded prunes that answer `answer` (or throw when it is none).
struct Recorder {
  std::vector<Timestamp> cutoffs;
  std::optional<std::uint64_t> answer = 0;
  std::optional<std::uint64_t> retention;

  RetentionLoop loop() {
    RetentionLoop l;
    l.target = std::string(kJournalCleanupTarget);
    l.period_key = &bootstrap::PollIntervalsConfig::journal_cleanup_secs;
    // Both callbacks capture `this`, so the Recorder must stay in place for as long as its loop is
    // used.
    l.retention = [this]() -> awaitable<std::optional<std::uint64_t>> { co_return retention; };
    l.prune = [this](Timestamp cutoff) -> awaitable<std::uint64_t> {
      // Noted before the possible throw, so a failed prune still counts as a call.
      cutoffs.push_back(cutoff);
      if (!answer) throw db::DatabaseError("database is locked", "5", db::DatabaseError::Kind::Other);
      co_return *answer;
    };
    l.info_message = "journal cleanup: pruned expired journal entries";
    l.warn_message = "journal cleanup: prune failed";
    return l;
  }
};

// A present-day time with any retention: the cutoff is that many seconds earlier while it stays
// inside the clock's range, and none beyond it.
TEST(RetentionCutoff, SubtractsWithinTheClocksRangeAndIsNoneBeyond) {
  using std::chrono::seconds;
  // The fraction of a second is there to show that the cutoff keeps it instead of being rounded to
  // whole seconds.
  const Timestamp now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(11) +
                        std::chrono::nanoseconds(123456789);
  const auto lowest = std::chrono::ceil<seconds>(Timestamp::duration::min());
  // The largest retention that still has a cutoff, computed from the same floor and ceiling as in
  // retention_cutoff. One second more falls below the range.
  const auto reach = static_cast<std::uint64_t>(std::chrono::floor<seconds>(now.time_since_epoch()).count() - lowest.count());
  struct Case {
    std::uint64_t retention;
    std::optional<Timestamp> cutoff;
  };
  // The row for `reach` lands on the lowest whole second plus the original fraction. The last row
  // holds a value that would not even fit the signed seconds, so it must be refused before any
  // cast.
  const Case cases[] = {
      {0, now},
      {1, now - seconds(1)},
      {30ull * 86400, now - seconds(30ll * 86400)},
      {reach, Timestamp(lowest) + std::chrono::nanoseconds(123456789)},
      {reach + 1, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retention_cutoff(now, c.retention), c.cutoff) << c.retention;
}

// Runs two full cycles and a stopped third, with the period changed from 7 to 0 during the first
// sleep.
TEST(RetentionLoop, SleepsFirstAndRereadsThePeriodEveryCycle) {
  Settings settings;
  run(settings.io, [&] { return settings.journal_period(7); });
  Recorder recorder;
  recorder.retention = 60;
  FakeClock clock;
  clock.cycles = 2;  // the third sleep is stopped
  std::vector<std::size_t> pruned_before_sleep;
  clock.on_sleep = [&]() -> awaitable<void> {
    // Taken on entry to each sleep, this count shows the order of work: if a cycle pruned before
    // sleeping, the first value would be 1 instead of 0.
    pruned_before_sleep.push_back(recorder.cutoffs.size());
    // An edit during the first sleep is read by the next cycle; 0 never spins.
    if (clock.sleeps.size() == 1) co_await settings.journal_period(0);
  };
  run(settings.io, [&]() -> awaitable<void> {
    // The clock lives on the stack, so the shared pointer gets a deleter that does nothing. This
    // holds because the loop has ended before the clock goes out of scope.
    co_await run_retention_loop(recorder.loop(), settings.store, std::shared_ptr<LoopClock>(&clock, [](auto*) {}));
  });
  // The edit leaves the 7 s sleep under way alone, and the stored 0 is then read as one second.
  // The third sleep is listed too, since FakeClock records it before reporting the stop.
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{seconds(7), seconds(1), seconds(1)}));
  EXPECT_EQ(pruned_before_sleep, (std::vector<std::size_t>{0, 1, 2})) << "each prune follows its sleep";
  // Two entries, not three: the stopped sleep ends the loop before another prune. Both are equal
  // because FakeClock stands still.
  EXPECT_EQ(recorder.cutoffs, (std::vector<Timestamp>{kNow - seconds(60), kNow - seconds(60)}));
}

TEST(RetentionLoop, RetentionOutcomeAndLogOfOneCycle) {
  const std::optional<std::uint64_t> none;
  // Each row fixes what the retention callback and the prune answer, then states the expected
  // cutoff and log message. The rows that must skip the prune still carry a non-zero answer, 5 or
  // 9, so a wrongly made call would show up both as a cutoff and as a logged count. With retention
  // 0 the prune is called but answers 0, which must stay silent.
  const struct {
    const char* what;
    std::optional<std::uint64_t> retention;
    std::optional<std::uint64_t> answer;  // none: the prune fails
    std::optional<Timestamp> cutoff;      // none: the store is not called
    const char* logged;                   // nullptr: nothing logged
  } cases[] = {
      {"no retention: skipped without a word", none, 5, std::nullopt, nullptr},
      {"retention 0 prunes up to now", 0, 0, kNow, nullptr},
      {"a count above 0 is logged", 3600, 2, kNow - seconds(3600), "journal cleanup: pruned expired journal entries"},
      {"a failure is logged and the cycle ends", 10, none, kNow - seconds(10), "journal cleanup: prune failed"},
      {"a cutoff beyond the clock's range deletes nothing", UINT64_MAX, 9, std::nullopt, nullptr},
      {"largest retention within the range", 9'000'000'000ull, 1, kNow - seconds(9'000'000'000ll),
       "journal cleanup: pruned expired journal entries"},
  };
  Settings settings;
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.retention = c.retention;
    recorder.answer = c.answer;
    FakeClock clock;
    logging::Capture capture;
    const auto loop = recorder.loop();
    // The empty stop token can never request a stop; FakeClock lets its first sleep through, so
    // every case gets past the sleep.
    const bool went_on = run(settings.io, [&] { return retention_cycle(loop, *settings.store, clock, {}); });
    // True even when the prune failed or was skipped: false is kept for a stop during the sleep,
    // because it would end the whole loop.
    EXPECT_TRUE(went_on) << c.what;
    EXPECT_EQ(recorder.cutoffs.size(), c.cutoff ? 1u : 0u) << c.what;
    if (c.cutoff && !recorder.cutoffs.empty()) {
      EXPECT_EQ(recorder.cutoffs[0], *c.cutoff) << c.what;
    }
    const auto events = capture.events();
    // Narrowed to the loop's own target, so events logged by other code during the cycle do not
    // disturb the count.
    std::vector<logging::CapturedEvent> mine;
    for (const auto& e : events)
      if (e.target == kJournalCleanupTarget) mine.push_back(e);
    if (!c.logged) {
      EXPECT_TRUE(mine.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(mine.size(), 1u) << c.what;
    EXPECT_EQ(mine[0].message, c.logged) << c.what;
    // Only the logged cases get this far. A missing answer means that the prune threw, so the
    // event must be the warning with the error text instead of the count.
    if (c.answer) {
      EXPECT_EQ(mine[0].level, logging::Level::Info);
      EXPECT_EQ(mine[0].field("deleted"), std::to_string(*c.answer));
      EXPECT_EQ(mine[0].field("retention_secs"), std::to_string(*c.retention));
    } else {
      EXPECT_EQ(mine[0].level, logging::Level::Warn);
      EXPECT_EQ(mine[0].field("error"), "database is locked");
    }
  }
}

TEST(RetentionLoop, StopDuringTheSleepEndsBeforeAnyWork) {
  Settings settings;
  Recorder recorder;
  // With retention 0 a cycle that went on would prune up to kNow, so an empty cutoff list proves
  // that it stopped first.
  recorder.retention = 0;
  FakeClock clock;
  clock.cycles = 0;
  const auto loop = recorder.loop();
  EXPECT_FALSE(run(settings.io, [&] { return retention_cycle(loop, *settings.store, clock, {}); }));
  EXPECT_TRUE(recorder.cutoffs.empty());
}

// ---- the two loops on real stores, with the system clock ------------------------------------

class CleanupLoopsTest : public ::testing::TestWithParam<Backend> {};

db::awaitable<std::int64_t> count_rows(db::Database& database, std::string_view table) {
  auto row = co_await database.query_one("SELECT COUNT(*) FROM " + database.dialect().quote(table));
  co_return row.get<std::int64_t>(std::size_t{0});
}

// Runs both clean-ups side by side on a migrated database, once for each backend. Every store
// starts with one row from the past and one from the future, and the test polls until a single row
// is left in each.
TEST_P(CleanupLoopsTest, LogAndJournalLoopsPruneAfterTheirFirstPeriod) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  logging::Capture capture;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> first_prune;
  std::stop_source stop;
  run(io, [&]() -> db::awaitable<void> {
    auto database = co_await db::connect(url, quiet(4));
    co_await migration::run_pending(database);
    auto settings = config_store::SqlSettingsStore::create(database, nullptr);
    auto journal = SqlJournalStore::create(database);
    auto logs = std::make_shared<log_store::SqlLogStore>(database);

    // Whole seconds, an hour on either side of now: retention 0 removes the past only.
    const auto now = std::chrono::time_point_cast<seconds>(Clock::now());
    boost::uuids::random_generator ids;
    // Retention 0 makes the cutoff the current time. The row an hour back is then expired and the
    // one an hour ahead is not, which leaves exactly one of two.
    for (const auto ts : {now - std::chrono::hours(1), now + std::chrono::hours(1)}) {
      JournalEntry e;
      e.id = ids();
      e.ts = ts;
      e.username = "admin";
      e.domain = "devices";
      e.action = "Удалено устройство";
      e.method = "DELETE";
      e.path = "/api/devices/:id";
      co_await journal->append(e);
      const logging::LogEntry line{ts, "INFO", "corvantis_agent", "m", {}};
      co_await logs->append(line);
    }
    // The settings are written before the loops start because each loop reads its period at the
    // beginning of a cycle; a later edit would have to wait for the first sleep to end.
    auto intervals = co_await settings->poll_intervals();
    intervals.journal_cleanup_secs = 1;
    intervals.logs_cleanup_secs = 0;  // read as one second
    co_await settings->set_poll_intervals(intervals);
    const config_store::JournalRetentionConfig journal_retention{0};
    co_await settings->set_journal_retention(journal_retention);
    const config_store::LogRetentionConfig log_retention{0};
    co_await settings->set_log_retention(log_retention);

    // The loops run on the executor of this very coroutine, so they advance only while it is
    // suspended in an await.
    auto executor = co_await boost::asio::this_coro::executor;
    auto clock = system_loop_clock();
    spawn_retention_loop(executor, journal_cleanup_loop(settings, journal), settings, clock, stop.get_token());
    spawn_retention_loop(executor, log_cleanup_loop(settings, logs), settings, clock, stop.get_token());

    boost::asio::steady_timer timer(executor);
    // The wait is bounded: 300 rounds of 50 ms are about 15 s plus the queries. If it runs out,
    // first_prune stays empty and the assertion after the run fails.
    for (int i = 0; i < 300; ++i) {
      auto journal_rows = co_await count_rows(database, "journal_entries");
      auto log_rows = co_await count_rows(database, "logs");
      if (journal_rows == 1 && log_rows == 1) {
        first_prune = std::chrono::steady_clock::now() - started;
        break;
      }
      timer.expires_after(milliseconds(50));
      // An asynchronous wait hands the thread back to the io_context; a blocking sleep here would
      // hold up the loops being waited for.
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Requested after a timeout as well as after success, since otherwise both loops would keep
    // cycling on this io_context.
    stop.request_stop();
  });
  ASSERT_TRUE(first_prune) << "both loops pruned within the wait";
  EXPECT_GE(*first_prune, seconds(1)) << "nothing is pruned during the first period";
  auto pruned = capture.find("journal cleanup: pruned expired journal entries");
  // One event even if several cycles have run: later ones find nothing expired, delete 0 rows and
  // log nothing.
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].target, "corvantis_agent::journal_cleanup");
  EXPECT_EQ(pruned[0].field("deleted"), "1");
  EXPECT_EQ(pruned[0].field("retention_secs"), "0");
  auto logged = capture.find("log cleanup: pruned expired log rows");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "corvantis_agent::log_cleanup");
  EXPECT_EQ(logged[0].field("deleted"), "1");
}

// The generator ends each test name with the backend's own name instead of an index, so a failure
// shows which database it concerns.
INSTANTIATE_TEST_SUITE_P(Backends, CleanupLoopsTest, ::testing::Values(Backend::Postgres, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace retention_test
}  // namespace corvantis::journal
