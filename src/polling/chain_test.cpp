/*
 * Checks the interval and retry-wait arithmetic with tables of cases, then drives whole chains
 * against an in-memory queue. The chain tests play the worker themselves: they start a chain,
 * claim the job id the queue recorded, and re-arm, release or stop it, then count the queued jobs
 * to see whether the chain went on. Coroutines run on the fixture's own io_context, so background
 * sleeps and retries make progress only while a test runs it, mostly through `settle`.
 */
#include "polling/chain.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "json/write.hpp"
#include "logging/capture.hpp"
#include "polling/test_support.hpp"

namespace corvantis::polling {
namespace chain_test {

using namespace std::chrono_literals;
using testing::MemoryQueue;
using testing::run;
using Claim = MetricChains::Claim;

profiles::MetricSpec periodic(std::uint64_t secs, bool enabled = true) {
  profiles::MetricSpecDetailed d;
  d.oid = "1.3.6.1.2.1.1.3.0";
  d.schedule = PeriodicSchedule{secs};
  d.enabled = enabled;
  return d;
}
// A schedule with no interval in seconds, to exercise the fallback to the default.
profiles::MetricSpec calendar() {
  profiles::MetricSpecSshCommand s;
  s.command = "show version";
  s.schedule = CalendarSchedule{{}, {}, TimeOfDay{2, 30, 0, 0}};
  return s;
}

// The default of 15 s is neither a floor nor a ceiling: a lone 600 s metric gives 600 s, and a
// disabled 10 s metric still pulls the result down to 10 s.
TEST(MinMetricInterval, SmallestIntervalOverEveryMetric) {
  struct Case {
    const char* name;
    std::map<std::string, profiles::MetricSpec> metrics;
    std::chrono::nanoseconds expected;
  };
  const std::vector<Case> cases{
      {"no schedules take the default", {{"a", std::string("1.3.6.1")}, {"b", profiles::MetricSpecDetailed{}}}, 15s},
      {"smallest periodic", {{"a", periodic(300)}, {"b", periodic(60)}}, 60s},
      {"calendar counts as the default", {{"a", periodic(300)}, {"b", calendar()}}, 15s},
      {"disabled metrics count", {{"a", periodic(300)}, {"b", periodic(10, false)}, {"c", periodic(300)}}, 10s},
      {"larger than the default", {{"a", periodic(600)}}, 600s},
      {"empty map", {}, 15s},
  };
  for (const auto& c : cases) EXPECT_EQ(min_metric_interval(c.metrics, 15), c.expected) << c.name;
}

// Each expected value is the smallest of the doubled wait, a minute and the interval raised to at
// least a second. For 6 failures and 300 s, 64 s is cut to 60 s; 40 failures show that the shift
// is bounded; for 4 failures and 1500 ms, the interval itself is the limit.
TEST(ChainRetryWait, DoublesFromASecondUpToTheChainsIntervalAndAMinute) {
  struct Case {
    unsigned failures;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds expected;
  };
  const std::vector<Case> cases{
      {0, 15s, 1s},   {1, 15s, 2s},    {3, 15s, 8s},
      // A database away for half a minute: the chain is back within one of its intervals.
      {4, 15s, 15s},  {5, 15s, 15s},   {40, 15s, 15s},
      {5, 300s, 32s}, {6, 300s, 60s},  {40, 300s, 60s},
      // A zero or sub-second interval never turns the retry into a busy loop.
      {3, 0s, 1s},    {3, 200ms, 1s},  {0, 0s, 1s},
      {4, 1500ms, 1500ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chain_retry_wait(c.failures, c.interval), c.expected)
        << "failures " << c.failures << ", interval " << c.interval.count() << " ns";
}

// `queue`, `scheduled` and `io` are declared before `chains` because its initializer uses them.
// `settle` waits in real time without stopping anything, so the tests re-arm with delays of
// milliseconds.
class ChainTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<MemoryQueue> queue = std::make_shared<MemoryQueue>();
  std::shared_ptr<DeviceIdSet> scheduled = std::make_shared<DeviceIdSet>();
  std::shared_ptr<MetricChains> chains = MetricChains::create(queue, scheduled, io.get_executor());
  Uuid device = boost::uuids::random_generator()();

  std::vector<MemoryQueue::Enqueued> polls() const { return queue->jobs_of(QueueKind::MetricPoll); }
  bool start(std::int64_t generation) { return run(io, chains->start(device, generation)); }
  // Lets every sleeping task of the chains run to its end.
  void settle() { run(io, chains->join()); }
};

TEST_F(ChainTest, OneLiveChainPerDeviceAndGeneration) {
  EXPECT_TRUE(start(1));
  ASSERT_EQ(polls().size(), 1u);
  const auto first = polls()[0];
  EXPECT_EQ(json::write(first.payload),
            R"({"device_id":")" + boost::uuids::to_string(device) + R"(","generation":1})");
  EXPECT_FALSE(start(1)) << "a live chain is never started twice";
  EXPECT_EQ(polls().size(), 1u);

  // The entry is Pending under the first job's id, so a different id is refused even though the
  // generation matches.
  EXPECT_EQ(chains->claim(device, 1, first.id + 50), Claim::Duplicate) << "another job of the live generation";
  EXPECT_EQ(chains->claim(device, 1, first.id), Claim::Owner);
  EXPECT_EQ(chains->claim(device, 1, first.id), Claim::Duplicate) << "one job handed to two workers";

  chains->rearm(device, 1, first.id, 20ms);
  EXPECT_EQ(chains->claim(device, 1, first.id + 51), Claim::Duplicate) << "the chain sleeps";
  EXPECT_FALSE(start(1));
  settle();
  ASSERT_EQ(polls().size(), 2u);
  EXPECT_EQ(json::write(polls()[1].payload), json::write(first.payload)) << "re-arm carries no manual key";
  EXPECT_EQ(chains->claim(device, 1, polls()[1].id), Claim::Owner);
}

TEST_F(ChainTest, JobsQueuedBeforeARestartCarryTheChainOnOnce) {
  // The old job runs before the profile apply of the new process life: it owns the chain.
  EXPECT_EQ(chains->claim(device, 4, 3), Claim::Owner);
  // The claim alone created a Running entry of generation 4, so `start` finds the chain live and
  // enqueues nothing.
  EXPECT_FALSE(start(4));
  EXPECT_TRUE(polls().empty());

  // The profile apply comes first: the old job finds the chain taken.
  const Uuid other = boost::uuids::random_generator()();
  EXPECT_TRUE(run(io, chains->start(other, 4)));
  ASSERT_EQ(polls().size(), 1u);
  // Here the entry names the newly enqueued job, so old job 3 is turned away.
  EXPECT_EQ(chains->claim(other, 4, 3), Claim::Duplicate);
  EXPECT_EQ(chains->claim(other, 4, polls()[0].id), Claim::Owner);
}

TEST_F(ChainTest, NewGenerationSupersedesTheOldChain) {
  start(1);
  const auto old_job = polls()[0].id;
  ASSERT_EQ(chains->claim(device, 1, old_job), Claim::Owner);
  EXPECT_TRUE(start(2));
  ASSERT_EQ(polls().size(), 2u);
  // The entry now belongs to generation 2, so this call returns before any sleep is scheduled and
  // `settle` has no re-arm to wait for.
  chains->rearm(device, 1, old_job, 1ms);
  settle();
  EXPECT_EQ(polls().size(), 2u) << "the old generation does not re-arm";
  EXPECT_EQ(chains->claim(device, 1, 999), Claim::Duplicate);
  EXPECT_FALSE(start(1)) << "an older generation never restarts";
  EXPECT_EQ(chains->claim(device, 2, polls()[1].id), Claim::Owner);
}

TEST_F(ChainTest, MarkClearedOnlyWhenTheCurrentChainStops) {
  scheduled->insert(device);
  start(3);
  const auto job = polls()[0].id;
  ASSERT_EQ(chains->claim(device, 3, job), Claim::Owner);

  chains->retire(device, 2);
  EXPECT_TRUE(chains->live(device, 3));
  EXPECT_TRUE(scheduled->contains(device)) << "an old generation ending leaves the mark";
  // The generation and state match, but the job id doesn't, so neither the entry nor the mark may
  // change.
  chains->stop(device, 3, job + 1);
  EXPECT_TRUE(chains->live(device, 3)) << "only the owner run stops the chain";

  // A failed run the queue will retry keeps the chain; the retry owns it again.
  chains->release(device, 3, job);
  EXPECT_EQ(chains->claim(device, 3, job), Claim::Owner);

  chains->stop(device, 3, job);
  EXPECT_FALSE(chains->live(device, 3));
  EXPECT_FALSE(scheduled->contains(device));
  EXPECT_TRUE(start(3)) << "a stopped chain can be started again";

  // A pending job whose last attempt fails before it takes the chain over ends it too.
  scheduled->insert(device);
  chains->stop(device, 3, polls().back().id);
  EXPECT_FALSE(chains->live(device, 3));
  EXPECT_FALSE(scheduled->contains(device));
}

TEST_F(ChainTest, FailedEnqueuesAreRetriedAndLogged) {
  logging::Capture capture;
  // Only one enqueue fails, so the background retry after 1 s succeeds and each message is logged
  // once. `settle` is what lets that retry run.
  queue->fail_next(1);
  EXPECT_TRUE(start(1));
  EXPECT_TRUE(polls().empty());
  EXPECT_EQ(capture.find("failed to enqueue the first metric poll of a chain — will retry").size(), 1u);
  EXPECT_TRUE(chains->live(device, 1));
  EXPECT_FALSE(start(1)) << "the retrying start counts as the live chain";
  settle();
  ASSERT_EQ(polls().size(), 1u);

  const auto job = polls()[0].id;
  ASSERT_EQ(chains->claim(device, 1, job), Claim::Owner);
  queue->fail_next(1);
  // The 1 ms delay also serves as the retry's interval, but that is raised to a second, so this
  // `settle` takes about 1 s as well.
  chains->rearm(device, 1, job, 1ms);
  settle();
  EXPECT_EQ(polls().size(), 2u);
  EXPECT_EQ(capture.find("failed to re-arm metric poll chain — will retry").size(), 1u);
}

TEST_F(ChainTest, ShutdownEndsSleepingTasks) {
  start(1);
  ASSERT_EQ(chains->claim(device, 1, polls()[0].id), Claim::Owner);
  chains->rearm(device, 1, polls()[0].id, 1h);
  // Must come before `settle`: without the stop signal, `join` would wait out the sleep of about
  // an hour. The count of 1 afterwards is the chain's first job, so the sleeper ended without
  // enqueuing.
  chains->shutdown();
  settle();
  EXPECT_EQ(polls().size(), 1u);
}

}  // namespace chain_test
}  // namespace corvantis::polling
