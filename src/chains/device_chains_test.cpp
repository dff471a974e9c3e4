#include "chains/device_chains.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

#include "chains/test_support.hpp"
#include "json/write.hpp"
#include "logging/capture.hpp"
#include "testkit/run_until.hpp"

namespace corvantis::chains {
namespace device_chains_test {

using namespace std::chrono_literals;
using Claim = DeviceChains::Claim;
using testing::MemoryQueue;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  testkit::run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

const Uuid kDevice = boost::uuids::random_generator()();
const std::string kAddress = "10.0.0.5";

// Each kind with the generation its chains start with, its job's payload and dedupe key, and
// the mark the device views read for it (none for the service checks).
struct Kind {
  const char* name;
  ChainKey key;
  std::int64_t generation;
  QueueKind queue;
  std::string payload;
  std::optional<std::string> dedupe;
  std::function<bool(const DeviceChains&)> marked;
};

std::vector<Kind> kinds() {
  const std::string id = boost::uuids::to_string(kDevice);
  return {
      {"metric", ChainKey::metric(kDevice), 1, QueueKind::MetricPoll,
       R"({"device_id":")" + id + R"(","generation":1})", std::nullopt,
       [](const DeviceChains& c) { return c.poll_scheduled_devices()->contains(kDevice); }},
      {"reachability", ChainKey::reachability(kDevice), 0, QueueKind::ReachabilityPoll,
       R"({"device_id":")" + id + R"("})", std::nullopt,
       [](const DeviceChains& c) { return c.reachability_scheduled_devices()->contains(kDevice); }},
      {"service check", ChainKey::service_check(kDevice), 1, QueueKind::ServiceCheckPoll,
       R"({"device_id":")" + id + R"(","generation":1})", std::nullopt, nullptr},
      {"identity", ChainKey::identity(kAddress), 0, QueueKind::SnmpPoll, R"({"ip":"10.0.0.5","recurring":true})",
       kAddress, [](const DeviceChains& c) { return c.identity_scheduled_ips()->contains(kAddress); }},
  };
}

class ChainTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<MemoryQueue> queue = std::make_shared<MemoryQueue>();
  // Retries wait no time; the waits asked for are kept, and `during_retry_wait` runs in them.
  std::vector<std::chrono::nanoseconds> retry_waits;
  std::function<void()> during_retry_wait;
  std::shared_ptr<DeviceChains> chains = DeviceChains::create(
      queue, io.get_executor(), [this](std::chrono::nanoseconds wait, std::stop_token stop) -> awaitable<bool> {
        retry_waits.push_back(wait);
        if (during_retry_wait) during_retry_wait();
        co_return !stop.stop_requested();
      });

  void TearDown() override {
    chains->shutdown();
    settle();
  }
  std::vector<MemoryQueue::Enqueued> jobs() const { return queue->jobs(); }
  bool start(const ChainKey& key, std::int64_t generation) {
    return run(io, chains->start(key, generation));
  }
  // Lets every task of the chains run to its end.
  void settle() { run(io, chains->join()); }
};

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

TEST_F(ChainTest, OneLiveChainPerKindAndKey) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const auto before = jobs().size();
    EXPECT_TRUE(start(k.key, k.generation));
    ASSERT_EQ(jobs().size(), before + 1);
    const auto first = jobs().back();
    EXPECT_EQ(first.kind, k.queue);
    EXPECT_EQ(json::write(first.payload), k.payload);
    EXPECT_EQ(first.key, k.dedupe);
    EXPECT_FALSE(start(k.key, k.generation)) << "a live chain is never started twice";
    EXPECT_EQ(jobs().size(), before + 1);

    EXPECT_EQ(chains->claim(k.key, k.generation, first.id + 50), Claim::Duplicate) << "another job of the chain";
    EXPECT_EQ(chains->claim(k.key, k.generation, first.id), Claim::Owner);
    EXPECT_EQ(chains->claim(k.key, k.generation, first.id), Claim::Duplicate) << "one job handed to two workers";

    chains->rearm(k.key, k.generation, first.id, 20ms);
    EXPECT_EQ(chains->claim(k.key, k.generation, first.id + 51), Claim::Duplicate) << "the chain sleeps";
    EXPECT_FALSE(start(k.key, k.generation));
    settle();
    ASSERT_EQ(jobs().size(), before + 2);
    EXPECT_EQ(json::write(jobs().back().payload), k.payload) << "the re-arm carries the same body, no manual key";
    EXPECT_EQ(jobs().back().key, k.dedupe);
    EXPECT_EQ(chains->claim(k.key, k.generation, jobs().back().id), Claim::Owner);
  }
  // The kinds of one device, and the identity chain of an address, are separate chains.
  EXPECT_EQ(jobs().size(), 8u);
}

TEST_F(ChainTest, JobsQueuedBeforeARestartCarryTheChainOnOnce) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    // The old job runs before anything of the new process life starts the chain: it owns it,
    // and marks it as running.
    EXPECT_EQ(chains->claim(k.key, k.generation, 3), Claim::Owner);
    if (k.marked && k.key.kind() != ChainKind::Metric) {
      EXPECT_TRUE(k.marked(*chains));
    }
    EXPECT_FALSE(start(k.key, k.generation));
    EXPECT_TRUE(jobs().empty());
    chains->forget(k.key);
  }
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    // The start comes first: the old job finds the chain taken.
    EXPECT_TRUE(start(k.key, k.generation));
    EXPECT_EQ(chains->claim(k.key, k.generation, 3), Claim::Duplicate);
    EXPECT_EQ(chains->claim(k.key, k.generation, jobs().back().id), Claim::Owner);
  }
}

TEST_F(ChainTest, NewGenerationSupersedesTheOldChain) {
  for (const auto& k : kinds()) {
    if (k.generation == 0) continue;  // reachability and identity chains have no generations
    SCOPED_TRACE(k.name);
    start(k.key, 1);
    const auto old_job = jobs().back().id;
    ASSERT_EQ(chains->claim(k.key, 1, old_job), Claim::Owner);
    EXPECT_TRUE(start(k.key, 2));
    const auto new_job = jobs().back().id;
    ASSERT_NE(new_job, old_job);
    chains->rearm(k.key, 1, old_job, 1ms);
    settle();
    EXPECT_EQ(jobs().back().id, new_job) << "the old generation does not re-arm";
    EXPECT_EQ(chains->claim(k.key, 1, 999), Claim::Duplicate);
    EXPECT_FALSE(start(k.key, 1)) << "an older generation never restarts";
    EXPECT_EQ(chains->claim(k.key, 2, new_job), Claim::Owner);
    // A run of the old generation that finds it stale retires only that generation.
    chains->retire(k.key, 1);
    EXPECT_TRUE(chains->live(k.key, 2));
  }
}

TEST_F(ChainTest, MarkClearedOnlyWhenTheCurrentChainStops) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const auto mark_polling = [&] { chains->poll_scheduled_devices()->insert(kDevice); };
    const auto marked = [&] { return !k.marked || k.marked(*chains); };
    mark_polling();
    start(k.key, k.generation);
    EXPECT_TRUE(marked()) << "a started chain is marked";
    const auto job = jobs().back().id;
    ASSERT_EQ(chains->claim(k.key, k.generation, job), Claim::Owner);

    if (k.generation > 0) {
      chains->retire(k.key, k.generation - 1);
      EXPECT_TRUE(chains->live(k.key, k.generation));
      EXPECT_TRUE(marked()) << "an old generation ending leaves the mark";
    }
    chains->stop(k.key, k.generation, job + 1);
    EXPECT_TRUE(chains->live(k.key, k.generation)) << "only the owner run stops the chain";

    // A failed run the queue will retry keeps the chain; the retry owns it again.
    chains->release(k.key, k.generation, job);
    EXPECT_EQ(chains->claim(k.key, k.generation, job), Claim::Owner);

    chains->stop(k.key, k.generation, job);
    EXPECT_FALSE(chains->live(k.key, k.generation));
    if (k.marked) {
      EXPECT_FALSE(k.marked(*chains));
    }
    mark_polling();
    EXPECT_TRUE(start(k.key, k.generation)) << "a stopped chain can be started again";

    // A pending job whose last attempt fails before it takes the chain over ends it too, and
    // so does one of an earlier process life that never took it.
    chains->stop(k.key, k.generation, jobs().back().id);
    EXPECT_FALSE(chains->live(k.key, k.generation));
    if (k.marked) {
      EXPECT_FALSE(k.marked(*chains));
    }
    mark_polling();
    chains->claim(k.key, k.generation, 7);
    chains->forget(k.key);
    mark_polling();
    chains->stop(k.key, k.generation, 8);
    if (k.marked) {
      EXPECT_FALSE(k.marked(*chains));
    }
  }
}

TEST_F(ChainTest, FailedEnqueuesAreRetriedUntilTheyLandAndLoggedInTheKindsWords) {
  struct Texts {
    std::string_view start;
    std::string_view rearm;
  };
  const std::vector<Texts> texts{
      {"failed to enqueue the first metric poll of a chain — will retry", "failed to re-arm metric poll chain — will retry"},
      {"could not enqueue the next run of a device's chain; retrying",
       "could not enqueue the next run of a device's chain; retrying"},
      {"could not enqueue the next run of a device's chain; retrying",
       "could not enqueue the next run of a device's chain; retrying"},
      {"failed to enqueue the next identity poll — retrying", "failed to enqueue the next identity poll — retrying"},
  };
  const auto all = kinds();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& k = all[i];
    SCOPED_TRACE(k.name);
    logging::Capture capture;
    retry_waits.clear();
    const auto before = jobs().size();
    queue->fail_next(k.queue, 2);
    EXPECT_TRUE(start(k.key, k.generation));
    EXPECT_TRUE(chains->live(k.key, k.generation));
    EXPECT_FALSE(start(k.key, k.generation)) << "the retrying start counts as the live chain";
    settle();
    ASSERT_EQ(jobs().size(), before + 1);
    EXPECT_EQ(json::write(jobs().back().payload), k.payload);
    // Start-up does not know the chain's interval: a minute caps the waits.
    EXPECT_EQ(retry_waits, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
    const auto started = capture.find(texts[i].start);
    ASSERT_EQ(started.size(), 2u);
    if (k.key.kind() == ChainKind::Identity) {
      EXPECT_EQ(started[0].field("ip"), kAddress);
    } else {
      EXPECT_EQ(started[0].field("device_id"), boost::uuids::to_string(kDevice));
    }
    EXPECT_EQ(started[0].field("error"), "database is down");
    if (k.key.kind() == ChainKind::Reachability || k.key.kind() == ChainKind::ServiceCheck) {
      EXPECT_EQ(started[0].field("kind"), as_str(k.queue));
      EXPECT_EQ(started[1].field("attempt"), "2");
    }

  }
}

// A re-arm whose enqueue fails waits on the chain's own interval as the cap; every kind runs
// its re-arm at once here, so the sleep (a real timer entry) is waited for only once.
TEST_F(ChainTest, FailedRearmsAreRetriedWithTheChainsIntervalAsTheCap) {
  const auto all = kinds();
  for (const auto& k : all) {
    start(k.key, k.generation);
    ASSERT_EQ(chains->claim(k.key, k.generation, jobs().back().id), Claim::Owner);
  }
  logging::Capture capture;
  retry_waits.clear();
  for (std::size_t i = 0; i < all.size(); ++i) {
    queue->fail_next(all[i].queue, 3);
    chains->rearm(all[i].key, all[i].generation, jobs()[i].id, 1100ms);
  }
  // The sleep plus jitter runs on the timer: wait for the jobs instead of measuring time.
  testkit::run_until(io, [&] { return jobs().size() == 2 * all.size(); });
  settle();
  const auto landed = jobs();
  for (const auto& k : all) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(std::count_if(landed.begin(), landed.end(),
                            [&](const auto& j) { return j.kind == k.queue && json::write(j.payload) == k.payload; }),
              2);
  }
  auto waits = retry_waits;
  std::sort(waits.begin(), waits.end());
  std::vector<std::chrono::nanoseconds> expected;
  for (std::size_t i = 0; i < all.size(); ++i) expected.insert(expected.end(), {1s, 1100ms, 1100ms});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(capture.find("failed to re-arm metric poll chain — will retry").size(), 3u);
  EXPECT_EQ(capture.find("could not enqueue the next run of a device's chain; retrying").size(), 6u);
  EXPECT_EQ(capture.find("failed to enqueue the next identity poll — retrying").size(), 3u);
}

TEST_F(ChainTest, ChainsWokenTogetherAreEnqueuedTogetherAndEachOwnsItsJob) {
  // A fleet's re-arms: many chains of several kinds wake at about the same moment.
  std::vector<ChainKey> keys;
  for (int i = 0; i < 30; ++i) {
    Uuid device = kDevice;
    device.data[15] = static_cast<std::uint8_t>(i);
    keys.push_back(i % 3 == 0 ? ChainKey::reachability(device) : ChainKey::metric(device));
  }
  const auto generation = [](const ChainKey& key) { return key.kind() == ChainKind::Metric ? 1 : 0; };
  for (const auto& key : keys) {
    ASSERT_TRUE(start(key, generation(key)));
    ASSERT_EQ(chains->claim(key, generation(key), jobs().back().id), Claim::Owner);
  }
  const auto first_jobs = jobs();
  for (std::size_t i = 0; i < keys.size(); ++i) chains->rearm(keys[i], generation(keys[i]), first_jobs[i].id, 0ms);
  testkit::run_until(io, [&] { return jobs().size() == 2 * keys.size(); });
  settle();

  // Far fewer enqueues than chains, each of one kind.
  const auto batches = queue->unkeyed_batches();
  EXPECT_LE(batches.size(), 4u);
  EXPECT_EQ(std::accumulate(batches.begin(), batches.end(), std::size_t{0}), keys.size());
  // Each chain's next job is the one its chain waits for: that id runs, another is a duplicate.
  const auto all = jobs();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const auto payload = json::write(chain_payload(keys[i], generation(keys[i])));
    const auto next = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(keys.size()), all.end(),
                                   [&](const auto& j) { return json::write(j.payload) == payload; });
    ASSERT_NE(next, all.end());
    EXPECT_EQ(next->kind, keys[i].kind() == ChainKind::Metric ? QueueKind::MetricPoll : QueueKind::ReachabilityPoll);
    EXPECT_EQ(chains->claim(keys[i], generation(keys[i]), first_jobs[i].id), Claim::Duplicate);
    EXPECT_EQ(chains->claim(keys[i], generation(keys[i]), next->id), Claim::Owner);
  }
}

TEST_F(ChainTest, AnAbsorbedIdentityOfferIsOfferedAgainOrTakenOverByTheJobThatHeldTheAddress) {
  const auto key = ChainKey::identity(kAddress);
  // A live one-shot of the address absorbs the first two offers; the chain lands on the third.
  queue->absorb_next(2);
  EXPECT_TRUE(start(key, 0));
  settle();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(queue->tries(), 3);
  EXPECT_EQ(retry_waits, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_TRUE(chains->identity_scheduled_ips()->contains(kAddress));
  EXPECT_EQ(chains->claim(key, 0, jobs().back().id), Claim::Owner);

  // The absorbing job is a run of the chain itself (one left by an earlier process life): it
  // takes the chain over, and the offer ends instead of starting a second copy.
  const auto other = ChainKey::identity("10.0.0.6");
  queue->absorb_next(1);
  retry_waits.clear();
  std::optional<Claim> taken;
  during_retry_wait = [&] { taken = chains->claim(other, 0, 42); };
  EXPECT_TRUE(start(other, 0));
  settle();
  EXPECT_EQ(taken, Claim::Owner);
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(queue->tries(), 4);
  EXPECT_TRUE(chains->live(other, 0));
}

// Whatever element of each chain is live when the device is deleted (its first job pending, a
// run in progress, the sleep towards the next job), the device and its address are forgotten
// whole: chains, marks, schedule memories. The address's identity chain starts again at once
// (a device registered anew at the address), and a job of the old chain still in the queue
// neither takes the chain over nor keeps the new one waiting.
TEST_F(ChainTest, ForgettingADeviceForgetsEveryChainOfItAndItsAddressWhateverIsLive) {
  enum class Live { Pending, Running, Sleeping };
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const auto other = boost::uuids::random_generator()();
  for (const Live live : {Live::Pending, Live::Running, Live::Sleeping}) {
    SCOPED_TRACE(static_cast<int>(live));
    std::map<std::string, std::int64_t> old_job;
    for (const auto& k : kinds()) {
      start(k.key, k.generation);
      old_job[k.name] = jobs().back().id;
      if (live == Live::Pending) continue;
      ASSERT_EQ(chains->claim(k.key, k.generation, old_job[k.name]), Claim::Owner);
      // A short sleep: it ends within the test, and must not wake the forgotten chain.
      if (live == Live::Sleeping) chains->rearm(k.key, k.generation, old_job[k.name], 20ms);
    }
    chains->poll_scheduled_devices()->insert(kDevice);
    chains->metric_schedule()->stamp(kDevice, "cpu", now, today);
    chains->pruned_generations()->record(kDevice, 1);
    chains->service_check_schedule()->record_run(kDevice, {now, today});
    start(ChainKey::reachability(other), 0);
    chains->metric_schedule()->stamp(other, "cpu", now, today);

    chains->forget_device(kDevice, kAddress);
    for (const auto& k : kinds()) {
      SCOPED_TRACE(k.name);
      EXPECT_FALSE(chains->live(k.key, k.generation));
      EXPECT_FALSE(chains->sleeping_until(k.key));
      if (k.marked) {
        EXPECT_FALSE(k.marked(*chains));
      }
    }
    EXPECT_FALSE(chains->metric_schedule()->get(kDevice, "cpu"));
    EXPECT_FALSE(chains->pruned_generations()->holds(kDevice, 1));
    EXPECT_FALSE(chains->service_check_schedule()->last_run(kDevice));
    EXPECT_TRUE(chains->forgotten(ChainKey::identity(kAddress)));
    // Another device keeps everything.
    EXPECT_TRUE(chains->live(ChainKey::reachability(other), 0));
    EXPECT_TRUE(chains->reachability_scheduled_devices()->contains(other));
    EXPECT_TRUE(chains->metric_schedule()->get(other, "cpu"));

    // The old identity job runs now: the chain is over, nothing is re-armed or marked.
    const auto identity = ChainKey::identity(kAddress);
    const auto before = jobs().size();
    EXPECT_EQ(chains->claim(identity, 0, old_job["identity"]), Claim::Duplicate);
    chains->rearm(identity, 0, old_job["identity"], 1ms);
    EXPECT_FALSE(chains->identity_scheduled_ips()->contains(kAddress));

    // The address and the device's chains start afresh at once.
    for (const auto& k : kinds()) {
      SCOPED_TRACE(k.name);
      EXPECT_TRUE(start(k.key, k.generation));
    }
    settle();
    EXPECT_EQ(jobs().size(), before + 4);
    EXPECT_FALSE(chains->forgotten(identity));
    EXPECT_TRUE(chains->identity_scheduled_ips()->contains(kAddress));
    // A late old job of the address finds the new chain's first job pending.
    EXPECT_EQ(chains->claim(identity, 0, old_job["identity"]), Claim::Duplicate);
    EXPECT_EQ(chains->claim(identity, 0, jobs().back().id), Claim::Owner);
    for (const auto& k : kinds()) chains->forget(k.key);
    chains->forget(ChainKey::reachability(other));
  }
}

// The polling chains of a device: started once per generation unless a profile was just
// changed, which replaces them with the new generation and forgets the schedule memories.
TEST_F(ChainTest, StartPollingStartsOncePerGenerationAndForgetsTheScheduleOfAChangedProfile) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const auto remember = [&] {
    chains->metric_schedule()->stamp(kDevice, "cpu", now, today);
    chains->service_check_schedule()->record_run(kDevice, {now, today});
  };
  const auto remembered = [&] {
    return chains->metric_schedule()->get(kDevice, "cpu").has_value() &&
           chains->service_check_schedule()->last_run(kDevice).has_value();
  };
  remember();
  run(io, chains->start_polling(kDevice, 1, false));
  run(io, chains->start_polling(kDevice, 1, false));
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_TRUE(chains->poll_scheduled_devices()->contains(kDevice));
  EXPECT_TRUE(remembered()) << "an unchanged profile keeps the schedule";
  run(io, chains->start_polling(kDevice, 2, true));
  EXPECT_EQ(jobs().size(), 4u);
  EXPECT_TRUE(chains->live(ChainKey::metric(kDevice), 2));
  EXPECT_TRUE(chains->live(ChainKey::service_check(kDevice), 2));
  EXPECT_FALSE(chains->metric_schedule()->get(kDevice, "cpu"));
  EXPECT_FALSE(chains->service_check_schedule()->last_run(kDevice));
}

// A step a start needs (reading the stored generation) that fails is tried again on the
// chains' own waits, in the background, until it succeeds; a shutdown ends the tries.
TEST_F(ChainTest, AFailedStepBeforeAStartIsTriedAgainOnTheChainsWaits) {
  std::vector<unsigned> tries;
  run(io, chains->keep_trying([&](unsigned failures) -> awaitable<bool> {
    tries.push_back(failures);
    co_return failures == 3;
  }));
  settle();
  EXPECT_EQ(tries, (std::vector<unsigned>{0, 1, 2, 3}));
  EXPECT_EQ(retry_waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));

  tries.clear();
  run(io, chains->keep_trying([&](unsigned failures) -> awaitable<bool> {
    tries.push_back(failures);
    co_return true;
  }));
  EXPECT_EQ(tries, (std::vector<unsigned>{0})) << "a step that succeeds at once runs once";

  tries.clear();
  chains->shutdown();
  run(io, chains->keep_trying([&](unsigned failures) -> awaitable<bool> {
    tries.push_back(failures);
    co_return false;
  }));
  settle();
  EXPECT_EQ(tries, (std::vector<unsigned>{0}));
}

TEST(ChainShutdown, EndsSleepingAndRetryingTasks) {
  boost::asio::io_context io;
  auto queue = std::make_shared<MemoryQueue>();
  // Retries sleep for real here: the shutdown ends their wait.
  auto chains = DeviceChains::create(queue, io.get_executor());
  const auto jobs = [&] { return queue->jobs(); };
  const auto start = [&](const ChainKey& key, std::int64_t generation) { return run(io, chains->start(key, generation)); };
  for (const auto& k : kinds()) {
    start(k.key, k.generation);
    ASSERT_EQ(chains->claim(k.key, k.generation, jobs().back().id), Claim::Owner);
    chains->rearm(k.key, k.generation, jobs().back().id, 1h);
  }
  const auto retrying = ChainKey::metric(boost::uuids::random_generator()());
  queue->fail_next(QueueKind::MetricPoll, 1000);
  start(retrying, 1);
  chains->shutdown();
  run(io, chains->join());
  EXPECT_EQ(jobs().size(), 4u);
  EXPECT_TRUE(chains->live(retrying, 1)) << "a chain that ends on a stop keeps its place";
}

}  // namespace device_chains_test
}  // namespace corvantis::chains
