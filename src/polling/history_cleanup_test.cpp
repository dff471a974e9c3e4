/*
 * Checks how profiles merge into one retention map, then drives the whole clean-up loop and looks
 * at what it asked of its stores and what it logged. The settings come from a real SQL store on a
 * migrated temporary database, while the clock, the profile list and the metric store are fakes
 * that record calls or fail on demand. `Env` wires these together and runs the loop to its end,
 * which the fake clock brings about on its second sleep. A test therefore sets up `Env` first,
 * calls `run_loop` once and reads the fakes afterwards.
 */
#include "polling/history_cleanup.hpp"

#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"

namespace corvantis::polling {
namespace history_cleanup_test {

using db::testing::run;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using profiles::MetricSpec;
using profiles::MetricSpecDetailed;
using profiles::MetricSpecSshCommand;

// A fixed instant, so cutoffs can be compared exactly: a retention of 60 must give `kNow -
// seconds(60)`.
const journal::Timestamp kNow = Clock::time_point(seconds(1'790'000'000));

// Passing no retention makes a metric whose history is kept forever, whatever the two flags say.
MetricSpec snmp(std::optional<std::uint64_t> retention, bool keep_success = true, bool keep_attempt = true) {
  MetricSpecDetailed d;
  d.oid = "1.3.6.1.2.1.1.3.0";
  d.history_retention_secs = retention;
  d.history_keep_last_success = keep_success;
  d.history_keep_last_attempt = keep_attempt;
  return d;
}

// Switches off only the attempt flag, so a mix-up of the two flags would show; the success flag
// stays at the spec's own default, which the merge test expects to be true.
MetricSpec command(std::optional<std::uint64_t> retention) {
  MetricSpecSshCommand c;
  c.command = "show version";
  c.history_retention_secs = retention;
  c.history_keep_last_attempt = false;
  return c;
}

profiles::ProfileFile profile(std::string name, std::map<std::string, MetricSpec> poll) {
  profiles::ProfileFile p;
  p.profile.name = std::move(name);
  p.metrics.poll = std::move(poll);
  return p;
}

TEST(MetricHistoryRetention, LaterProfilesReplaceOrRemoveANameAndBareOidsKeepForever) {
  // Each name takes its own path through the merge: "cpu" is replaced (60 becomes 120), "disk" is
  // put in and then removed, "temp" is absent until "core" declares it, and "uptime" never gets
  // in.
  const std::vector<profiles::ProfileFile> listed = {
      profile("edge", {{"cpu", snmp(60, false, false)},
                       {"disk", snmp(600)},
                       {"temp", MetricSpec{std::string("1.3.6.1.4.1.9.1")}},
                       {"uptime", snmp(std::nullopt)}}),
      profile("core", {{"cpu", snmp(120)}, {"disk", snmp(std::nullopt)}, {"temp", command(0)}}),
      profile("empty", {}),
  };
  const std::map<std::string, HistoryRetention> expected = {
      {"cpu", {120, true, true}},   // the later profile's retention and flags
      {"temp", {0, true, false}},   // bare OID first, then a command metric with a retention
  };
  // Comparing whole maps also proves absence: a leftover "disk" or "uptime" would fail here.
  EXPECT_EQ(metric_history_retention(listed), expected);
  EXPECT_TRUE(metric_history_retention({}).empty());
  // In the other order the later "edge" gives "disk" its retention back.
  EXPECT_EQ(metric_history_retention({listed[1], listed[0]}).at("disk"), (HistoryRetention{600, true, true}));
}

// A clock at kNow whose first sleep returns and whose second stops the loop.
class FakeClock final : public journal::LoopClock {
 public:
  std::vector<milliseconds> sleeps;
  journal::Timestamp now() override { return kNow; }
  // The stop token is ignored; the answer alone ends the loop.
  boost::asio::awaitable<bool> sleep(milliseconds d, std::stop_token) override {
    sleeps.push_back(d);
    // The sleep is recorded before the count is compared: the first call sees size 1 and answers
    // true, the second sees 2 and answers false. A finished loop thus leaves two entries for one
    // full cycle.
    co_return sleeps.size() <= 1;
  }
};

class ListedProfiles final : public profiles::ProfileStore {
 public:
  std::vector<profiles::ProfileFile> profiles;
  bool fail = false;
  db::awaitable<std::vector<profiles::ProfileFile>> list() override {
    // Thrown inside a coroutine, so the error surfaces when the list is awaited, as a failing
    // query's would.
    if (fail) throw db::DatabaseError("no such table: profiles", "1", db::DatabaseError::Kind::Other);
    co_return profiles;
  }
  db::awaitable<void> save(profiles::ProfileFile) override { throw Error("not used"); }
  db::awaitable<void> remove(std::string) override { throw Error("not used"); }
};

// Records each prune; a metric named in `failing` fails, the others answer `deleted[name]`.
class RecordedPrunes final : public devices::MetricStore {
 public:
  // Fields follow the parameter order of `prune_history`, attempt before success, which is the
  // reverse of `HistoryRetention`.
  struct Call {
    std::string name;
    devices::TimePoint cutoff;
    bool keep_last_attempt;
    bool keep_last_success;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls;
  std::map<std::string, std::uint64_t> deleted;
  std::string failing;

  devices::awaitable<std::uint64_t> prune_history(std::string name, devices::TimePoint cutoff, bool keep_last_attempt,
                                                  bool keep_last_success) override {
    // Recorded before the failure check, so a failing metric still shows up among the calls.
    calls.push_back({name, cutoff, keep_last_attempt, keep_last_success});
    if (name == failing) throw db::DatabaseError("database is locked", "5", db::DatabaseError::Kind::Other);
    // A name without an entry answers 0, which the clean-up does not log.
    co_return deleted[name];
  }
  devices::awaitable<void> record_poll(devices::Uuid, devices::OutcomeMap) override { unused(); }
  devices::awaitable<void> retain_metrics(devices::Uuid, std::vector<std::string>) override { unused(); }
  devices::awaitable<devices::HistoryPage> history(devices::Uuid, std::string, std::int64_t, std::int64_t,
                                                   std::optional<devices::TimePoint>,
                                                   std::optional<devices::TimePoint>) override {
    unused();
  }
  devices::awaitable<std::map<std::string, devices::MetricValue>> current_values(devices::Uuid) override { unused(); }
  devices::awaitable<std::vector<devices::MetricView>> current(devices::Uuid) override { unused(); }
  devices::awaitable<std::map<devices::Uuid, std::vector<devices::MetricView>>> current_many(
      std::vector<devices::Uuid>) override {
    unused();
  }
  devices::awaitable<void> delete_device(devices::Uuid) override { unused(); }
  devices::awaitable<std::vector<devices::NamedValue>> current_values_by_name(std::string) override { unused(); }

 private:
  // Being `[[noreturn]]`, it lets the overrides above go without a return value; they are plain
  // functions, so they throw at the call itself.
  [[noreturn]] static void unused() { throw Error("not used by the clean-up"); }
};

// Member order matters: the database needs `io` and `dir`, and the settings need the database.
// Destruction runs in reverse, so the database goes before the directory that holds its file.
struct Env {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "settings.db");
  std::shared_ptr<config_store::SqlSettingsStore> settings = config_store::SqlSettingsStore::create(database, nullptr);
  std::shared_ptr<ListedProfiles> profiles = std::make_shared<ListedProfiles>();
  std::shared_ptr<RecordedPrunes> metrics = std::make_shared<RecordedPrunes>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  std::vector<logging::CapturedEvent> run_loop() {
    logging::Capture capture;
    // No stop token is passed and a default one never asks for a stop, so this returns only
    // because the fake clock refuses its second sleep.
    run(io, [&]() -> boost::asio::awaitable<void> {
      co_await run_metric_history_cleanup(settings, profiles, metrics, clock);
    });
    std::vector<logging::CapturedEvent> mine;
    // Keeps just the clean-up's own events, so that logging by the database or settings code
    // cannot upset the counts.
    for (auto& e : capture.events())
      if (e.target == kMetricHistoryCleanupTarget) mine.push_back(std::move(e));
    return mine;
  }
};

// After its sleep (the period re-read from the settings) a cycle prunes every metric of the
// map in name order with its own cutoff and flags; a failing metric is logged and the next one
// still runs; only counts above 0 are logged.
TEST(MetricHistoryCleanup, PrunesEachMetricInNameOrderAndGoesOnPastAFailure) {
  Env env;
  // Reads the stored intervals and changes one field, so the rest are written back as they were.
  run(env.io, [&]() -> db::awaitable<void> {
    auto doc = co_await env.settings->poll_intervals();
    doc.metric_history_cleanup_secs = 90;
    co_await env.settings->set_poll_intervals(doc);
  });
  // Listed out of name order on purpose; the prunes must still come as "cpu", "mem", "temp".
  env.profiles->profiles = {profile("edge", {{"mem", snmp(3600)},
                                             {"cpu", snmp(60, false, true)},
                                             {"temp", snmp(0, true, false)},
                                             {"uptime", snmp(std::nullopt)}})};
  // "mem" sits in the middle of the name order, so the prune of "temp" after it proves that the
  // cycle went on.
  env.metrics->failing = "mem";
  env.metrics->deleted = {{"cpu", 4}, {"temp", 0}};

  const auto events = env.run_loop();

  EXPECT_EQ(env.clock->sleeps, (std::vector<milliseconds>{seconds(90), seconds(90)}));
  using Call = RecordedPrunes::Call;
  // "cpu" keeps attempts but not successes, hence true then false in the store's order. "temp"
  // with retention 0 is cut at `kNow` itself, and "uptime" is missing because it declares no
  // retention.
  EXPECT_EQ(env.metrics->calls, (std::vector<Call>{{"cpu", kNow - seconds(60), true, false},
                                                   {"mem", kNow - seconds(3600), true, true},
                                                   {"temp", kNow, false, true}}));
  // One event for the 4 rows of "cpu" and one for the failure of "mem"; "temp" deleted 0 rows and
  // stays silent.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::Level::Info);
  EXPECT_EQ(events[0].message, "metric history cleanup: pruned expired history rows");
  EXPECT_EQ(events[0].field("metric"), "cpu");
  EXPECT_EQ(events[0].field("deleted"), "4");
  EXPECT_EQ(events[0].field("retention_secs"), "60");
  EXPECT_EQ(events[1].level, logging::Level::Warn);
  EXPECT_EQ(events[1].message, "metric history cleanup: prune failed");
  EXPECT_EQ(events[1].field("metric"), "mem");
  EXPECT_EQ(events[1].field("error"), "database is locked");
}

// Profiles that cannot be listed skip the whole cycle with one WARN; a retention reaching past
// the clock's range skips that metric without a word; the loop goes on to its next sleep.
TEST(MetricHistoryCleanup, UnlistableProfilesSkipTheCycleAndHugeRetentionsDeleteNothing) {
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    // A fresh environment for each case, since the fake clock's sleep count cannot be used for a
    // second run.
    Env env;
    env.profiles->fail = fail;
    // `UINT64_MAX` seconds reaches past the clock's range, so no cutoff exists; this matters in
    // the second case, as in the first the list fails before the metric is seen.
    env.profiles->profiles = {profile("edge", {{"cpu", snmp(UINT64_MAX)}})};
    const auto events = env.run_loop();
    EXPECT_EQ(env.clock->sleeps.size(), 2u) << "the loop outlives the cycle";
    // Empty in both cases for different reasons: no profiles were loaded, or no cutoff could be
    // worked out.
    EXPECT_TRUE(env.metrics->calls.empty());
    if (!fail) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    EXPECT_EQ(events[0].message, "metric history cleanup: failed to load profiles \xE2\x80\x94 skipping this tick");
    EXPECT_EQ(events[0].field("error"), "no such table: profiles");
  }
}

}  // namespace history_cleanup_test
}  // namespace corvantis::polling
