/*
 * Drives the candidate scan, the firing memory and the schedule loop, and checks what they leave
 * behind: queued jobs, returned counts and captured log records. Scans run against a real SQLite
 * queue where the stored jobs matter, and against a scripted queue where slowness or failure has
 * to be staged. The firing rules are tested on invented instants and local dates, so no test waits
 * for a real interval. The loop test joins all of it, with a clock whose sleeps return at once and
 * whose sleep allowance ends the loop.
 */
#include "discovery/scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "discovery/test_support.hpp"
#include "logging/capture.hpp"
#include "testkit/run_until.hpp"

namespace corvantis::discovery {
namespace scan_test {

using ::testing::ElementsAre;
using testing::InstantClock;
using testing::ListedConfigs;
using testing::run;
using testing::ScriptedQueue;
using testing::Stores;
using std::chrono::seconds;

config_store::SubnetSpec subnet(std::string ip, std::string mask) {
  config_store::SubnetSpec s;
  s.ip = std::move(ip);
  s.mask = std::move(mask);
  return s;
}

// Enabled and schedule keep their defaults. The tests rely on the default being enabled: only
// those that need a disabled configuration set the flag.
config_store::DiscoveryConfig config(std::string name, std::vector<config_store::SubnetSpec> subnets) {
  config_store::DiscoveryConfig c;
  c.name = std::move(name);
  c.subnets = std::move(subnets);
  return c;
}

TEST(CandidateScan, EnqueuesEveryHostOfEachSubnetAndSkipsBadOnes) {
  struct Case {
    std::string mask;
    std::vector<std::string> keys;  // none: refused with a warning
  };
  const std::vector<Case> cases = {
      {"255.255.255.252", {"10.0.0.1", "10.0.0.2"}},
      {"255.255.255.254", {"10.0.0.0", "10.0.0.1"}},
      {"255.255.255.255", {"10.0.0.0"}},
      {"255.254.0.0", {}},
      {"255.0.255.0", {}},
  };
  for (const auto& c : cases) {
    // A fresh database for each case, since jobs left live by the previous mask would otherwise
    // appear in this one's list.
    boost::asio::io_context io;
    Stores stores(io);
    logging::Capture capture;
    const auto n = run(io, [&] { return scan_discovery_config(config("lab", {subnet("10.0.0.0", c.mask)}), stores.queue); });
    EXPECT_EQ(n, c.keys.size()) << c.mask;
    std::vector<std::string> expected;
    // Same shape as Stores::jobs answers: the dedupe key, a space, then the payload, so one
    // comparison checks that both carry the address.
    for (const auto& k : c.keys) expected.push_back(k + " {\"ip\":\"" + k + "\"}");
    auto got = stores.jobs("discovery");
    // Several enqueues are in flight at once, so insertion order is not part of the contract; the
    // expected keys are listed in sorted order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << c.mask;
    const auto warned = capture.find("skipping invalid or oversized subnet");
    // ASSERT rather than EXPECT, because the record is indexed below.
    ASSERT_EQ(warned.size(), c.keys.empty() ? 1u : 0u) << c.mask;
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].target, kScanTarget);
      EXPECT_EQ(warned[0].field("config"), "lab");
      EXPECT_EQ(warned[0].field("subnet_ip"), "10.0.0.0");
      EXPECT_TRUE(warned[0].field("error").has_value());
    }
  }
}

TEST(CandidateScan, OverlapsAreAbsorbedAndCountedAndBadSubnetsDoNotStopTheRest) {
  boost::asio::io_context io;
  Stores stores(io);
  const auto c = config("lab", {subnet("10.0.0.0", "255.255.255.252"), subnet("10.0.0.0", "255.254.0.0"),
                                subnet("10.0.0.0", "255.255.255.248")});
  // 2 + 6 candidates, of which 2 meet the live jobs of the first subnet.
  EXPECT_EQ(run(io, [&] { return scan_discovery_config(c, stores.queue); }), 8u);
  // The /30 gives .1 and .2 and the /29 gives .1 to .6. The count of 8 includes the two absorbed
  // enqueues, but the queue holds one job per distinct address.
  EXPECT_EQ(stores.jobs("discovery").size(), 6u);
  EXPECT_EQ(run(io, [&] { return scan_discovery_config(config("none", {}), stores.queue); }), 0u);
}

// Addresses no device can have are neither probed nor registered: left out of the scan with
// one warning per subnet that holds some; the subnet's other addresses are scanned.
TEST(CandidateScan, LeavesOutAddressesNoDeviceCanHave) {
  struct Case {
    std::string ip, mask;
    std::vector<std::string> keys;
    std::uint64_t skipped;
  };
  const std::vector<Case> cases = {
      {"169.254.169.254", "255.255.255.255", {}, 1},
      {"0.0.0.0", "255.255.255.254", {}, 2},
      {"224.0.0.0", "255.255.255.252", {}, 2},
      {"239.255.255.254", "255.255.255.254", {}, 2},
      {"240.0.0.1", "255.255.255.255", {}, 1},
      {"255.255.255.255", "255.255.255.255", {}, 1},
      {"223.255.255.254", "255.255.255.254", {"223.255.255.254", "223.255.255.255"}, 0},
      {"10.0.0.0", "255.255.255.252", {"10.0.0.1", "10.0.0.2"}, 0},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    Stores stores(io);
    logging::Capture capture;
    const auto n = run(io, [&] { return scan_discovery_config(config("lab", {subnet(c.ip, c.mask)}), stores.queue); });
    EXPECT_EQ(n, c.keys.size()) << c.ip;
    std::vector<std::string> expected;
    for (const auto& k : c.keys) expected.push_back(k + " {\"ip\":\"" + k + "\"}");
    auto got = stores.jobs("discovery");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << c.ip;
    const auto warned = capture.find(kSkippedUnprobeable);
    ASSERT_EQ(warned.size(), c.skipped > 0 ? 1u : 0u) << c.ip;
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].field("config"), "lab");
      EXPECT_EQ(warned[0].field("subnet_ip"), c.ip);
      EXPECT_EQ(warned[0].field("count"), std::to_string(c.skipped));
    }
  }
}

TEST(CandidateScan, KeepsExactlySixtyFourEnqueuesInFlight) {
  boost::asio::io_context io;
  auto queue = std::make_shared<ScriptedQueue>();
  // The delay makes every enqueue wait on a timer while it holds its place. Without it each would
  // run straight through and the peak would say nothing about the bound.
  queue->delay = std::chrono::milliseconds(20);
  // 254 + 254 candidates: far more than the bound.
  const auto c = config("big", {subnet("10.1.0.0", "255.255.255.0"), subnet("10.2.0.0", "255.255.255.0")});
  EXPECT_EQ(run(io, [&] { return scan_discovery_config(c, queue); }), 508u);
  // Equality checks both sides: a higher peak breaks the bound, a lower one means the scan leaves
  // allowed places unused.
  EXPECT_EQ(queue->most_in_flight.load(), 64);
  EXPECT_EQ(queue->enqueues.load(), 508);
}

// Three /16s and no worker: the scan fills the queue up to the bound and waits, says once what
// its count will be, and ends at its next look once its configuration is deleted or disabled;
// a run of a disabled configuration is not ended by its being disabled, nor a scan by an edit.
TEST(CandidateScan, WaitsForRoomInTheQueueAndEndsWhenItsConfigurationGoes) {
  struct Case {
    std::string what;
    bool enabled;                              // as the scan starts
    std::function<void(ListedConfigs&)> edit;  // while it waits
    bool ends;
  };
  // Each edit changes the listed configuration while the scan is waiting. The third case starts
  // disabled and changes only the schedule, so the store still lists it as disabled and the scan
  // must go on.
  const std::vector<Case> cases = {
      {"deleted", true, [](ListedConfigs& c) { c.configs.clear(); }, true},
      {"disabled", true, [](ListedConfigs& c) { c.configs[0].enabled = false; }, true},
      {"disabled run left disabled", false, [](ListedConfigs& c) { c.configs[0].schedule = PeriodicSchedule{60}; }, false},
      {"edited", true, [](ListedConfigs& c) { c.configs[0].subnets[0].labels["site"] = "hq"; }, false},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    Stores stores(io);
    logging::Capture capture;
    auto configs = std::make_shared<ListedConfigs>();
    auto wide = config("wide", {subnet("10.1.0.0", "255.255.0.0"), subnet("10.2.0.0", "255.255.0.0"),
                                subnet("10.3.0.0", "255.255.0.0")});
    // Set before the copy goes into the store, so the scan's own configuration and the listed one
    // agree at the start.
    wide.enabled = c.enabled;
    configs->configs = {wide};
    std::vector<std::uint64_t> told;
    ScanControl control;
    control.configs = configs;
    control.on_long = [&](std::uint64_t n) { told.push_back(n); };
    // Spawned rather than run to completion: with no worker taking jobs the scan cannot finish by
    // itself, so the test moves the context forward in steps.
    auto scan = boost::asio::co_spawn(io, scan_discovery_config(wide, stores.queue, control), boost::asio::use_future);
    const auto ended = [&] { return scan.wait_for(seconds(0)) == std::future_status::ready; };
    const auto run_for = [&](std::chrono::milliseconds span) {
      const auto until = std::chrono::steady_clock::now() + span;
      testkit::run_until(io, [&] { return ended() || std::chrono::steady_clock::now() >= until; });
    };

    // The scan's wait keeps the context busy: the count is read beside it.
    const auto queued = [&] {
      return testing::run_task(io, [&]() -> db::awaitable<std::int64_t> {
        db::Statement count("SELECT COUNT(*) FROM jobs WHERE queue_type = 'discovery'");
        auto row = co_await stores.database.query_one(std::move(count));
        co_return row.get<std::int64_t>(std::size_t{0});
      });
    };

    testkit::run_until(io, [&] { return !told.empty(); });
    // Each /16 has 65536 addresses less network and broadcast, so 3 * 65534 = 196602 is announced
    // although at most 1024 jobs are queued.
    EXPECT_THAT(told, ElementsAre(3u * 65534u)) << c.what;
    // One second covers about four wait ticks of 250 ms, enough for the scan to look at the full
    // queue repeatedly and still add nothing.
    run_for(std::chrono::milliseconds(1000));
    ASSERT_FALSE(ended()) << c.what;
    // The bound is met exactly because it is a multiple of the batch: four batches of 256 make
    // 1024.
    EXPECT_EQ(queued(), static_cast<std::int64_t>(kScanPendingBound)) << c.what;

    c.edit(*configs);
    run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(ended(), c.ends) << c.what;
    // A scan that outlived its edit would wait for ever on the full queue. Deleting the
    // configuration ends it, also when it was started disabled.
    if (!c.ends) configs->configs.clear();
    testkit::run_until(io, ended);
    // The result is what was really enqueued, not the 196602 announced earlier.
    EXPECT_EQ(scan.get(), kScanPendingBound) << c.what;
    const auto stopped = capture.find(kScanStopped);
    ASSERT_EQ(stopped.size(), 1u) << c.what;
    EXPECT_EQ(stopped[0].target, kScanTarget);
    EXPECT_EQ(stopped[0].field("config"), "wide");
    EXPECT_EQ(stopped[0].field("enqueued"), std::to_string(kScanPendingBound));
    EXPECT_THAT(told, ElementsAre(3u * 65534u)) << c.what;
  }
}

TEST(CandidateScan, FailedEnqueuesAreLoggedOneByOneAndNotCounted) {
  boost::asio::io_context io;
  auto queue = std::make_shared<ScriptedQueue>();
  queue->failing = true;
  logging::Capture capture;
  const auto c = config("lab", {subnet("10.3.0.0", "255.255.255.0")});
  EXPECT_EQ(run(io, [&] { return scan_discovery_config(c, queue); }), 0u);
  const auto warned = capture.find("failed to enqueue candidate IP");
  ASSERT_EQ(warned.size(), 254u);
  EXPECT_EQ(warned[0].target, kScanTarget);
  EXPECT_EQ(warned[0].field("config"), "lab");
  EXPECT_EQ(warned[0].field("error"), "queue unavailable");
  EXPECT_TRUE(warned[0].field("ip").has_value());
}

LocalTime local(int y, unsigned m, unsigned d, unsigned hh, unsigned mm) {
  LocalTime t;
  t.date = std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
  t.hour = hh;
  t.minute = mm;
  return t;
}

TEST(ScheduleMemory, PeriodicConfigsFireFirstThenAfterWholeIntervals) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The local time stays the same throughout, so the repeated firings below show that periodic
  // schedules are not held to one per date.
  const auto any = local(2026, 5, 1, 0, 0);
  auto hourly = config("hourly", {});
  hourly.schedule = PeriodicSchedule{3600};
  auto always = config("always", {});
  always.schedule = PeriodicSchedule{0};

  discovery_scan::ScheduleMemory memory;
  EXPECT_TRUE(memory.fire_if_due(hourly, t0, any));  // never fired in this process
  // One millisecond short of the hour. This refusal must not be recorded, or the next call would
  // measure its interval from here and fail.
  EXPECT_FALSE(memory.fire_if_due(hourly, t0 + std::chrono::milliseconds(3599999), any));
  EXPECT_TRUE(memory.fire_if_due(hourly, t0 + seconds(3600), any));
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(memory.fire_if_due(always, t0 + seconds(k), any));

  // Disabled: never due, memory untouched; enabled again it is due once the interval passed.
  hourly.enabled = false;
  EXPECT_FALSE(memory.fire_if_due(hourly, t0 + seconds(9000), any));
  hourly.enabled = true;
  // The last firing was at 3600 s, so 5400 s have passed. The same instant was refused while
  // disabled, which shows that the refusal left the memory alone.
  EXPECT_TRUE(memory.fire_if_due(hourly, t0 + seconds(9000), any));
}

TEST(ScheduleMemory, CalendarConfigsFireOncePerLocalDateInTheirMinute) {
  const auto t = std::chrono::steady_clock::now();
  auto nightly = config("nightly", {});
  // Empty month and day lists put no limit on the date; only the time of day decides.
  nightly.schedule = CalendarSchedule{{}, {}, *parse_time_of_day("23:59:59")};
  auto june_first = config("june", {});
  june_first.schedule = CalendarSchedule{{6}, {1}, *parse_time_of_day("08:30:00")};

  discovery_scan::ScheduleMemory memory;
  EXPECT_FALSE(memory.fire_if_due(nightly, t, local(2026, 5, 1, 23, 58)));
  EXPECT_TRUE(memory.fire_if_due(nightly, t, local(2026, 5, 1, 23, 59)));  // seconds of the time ignored
  EXPECT_FALSE(memory.fire_if_due(nightly, t, local(2026, 5, 1, 23, 59)));  // once per date
  EXPECT_TRUE(memory.fire_if_due(nightly, t, local(2026, 5, 2, 23, 59)));

  // Right day in the wrong month, then right month on the wrong day: both lists must match.
  EXPECT_FALSE(memory.fire_if_due(june_first, t, local(2026, 5, 1, 8, 30)));
  EXPECT_FALSE(memory.fire_if_due(june_first, t, local(2026, 6, 2, 8, 30)));
  EXPECT_TRUE(memory.fire_if_due(june_first, t, local(2026, 6, 1, 8, 30)));
}

TEST(ScheduleLoop, ChecksAfterEachPeriodWithAZeroPeriodWaitingOneSecond) {
  boost::asio::io_context io;
  Stores stores(io);
  auto settings = config_store::SqlSettingsStore::create(stores.database, nullptr);
  bootstrap::PollIntervalsConfig intervals;
  intervals.discovery_schedule_check_secs = 0;
  run(io, [&] { return settings->set_poll_intervals(intervals); });

  auto configs = std::make_shared<ListedConfigs>();
  auto lab = config("lab", {subnet("10.0.0.0", "255.255.255.252")});
  // A zero interval is due at every check, so the number of firings equals the number of checks.
  lab.schedule = PeriodicSchedule{0};
  auto off = config("off", {subnet("10.9.0.0", "255.255.255.252")});
  off.enabled = false;
  configs->configs = {lab, off};

  auto clock = std::make_shared<InstantClock>();
  clock->sleeps_allowed = 2;  // two checks, then the third sleep ends the loop
  logging::Capture capture;
  run(io, [&] { return discovery_scan::schedule_loop(configs, stores.queue, settings, clock); });
  // The loop sleeps before it checks, and the clock also records the sleep it refuses: three
  // sleeps for two checks, each raised from 0 to one second.
  EXPECT_THAT(clock->sleeps, ElementsAre(seconds(1), seconds(1), seconds(1)));
  const auto fired = capture.find("discovery schedule fired");
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].target, kScheduleTarget);
  EXPECT_EQ(fired[0].field("config"), "lab");
  EXPECT_EQ(stores.jobs("discovery").size(), 2u);  // the second firing was absorbed

  configs->fail = true;
  // The clock compares the number of recorded sleeps with its allowance. With the three old
  // entries kept, the first new sleep would be the fourth, and the loop would end before any
  // check.
  clock->sleeps.clear();
  clock->sleeps_allowed = 1;
  run(io, [&] { return discovery_scan::schedule_loop(configs, stores.queue, settings, clock); });
  const auto skipped = capture.find("failed to load discovery configs \xE2\x80\x94 skipping this check");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("error"), "database unavailable");
}

}  // namespace scan_test
}  // namespace corvantis::discovery
