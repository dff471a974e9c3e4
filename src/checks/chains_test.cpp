/*
 * Drives the two job entry points, reachability and service checks, against real SQL stores on an
 * in-memory SQLite database, with fakes for ping, SNMP and the service probes. A typical case
 * registers a device, starts its chain through DeviceChains, claims the pending job with
 * `run_next`, and then reads back the stored device state or metrics, the logs and the jobs left
 * in the queue. Poll intervals are zero by default, so the job a run re-arms is already pending
 * when the helper returns and can be claimed in turn. Coroutines go through `run` on the fixture's
 * one io_context, which moves nothing between these calls. The last test covers the target rule,
 * the request and the result row as plain functions, without the fixture.
 */
#include "checks/chains.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <map>
#include <mutex>

#include "checks/service_checks.hpp"
#include "core/secret_testing.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "devices/metric_value.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "queue/payloads.hpp"
#include "queue/sql_store.hpp"
#include "testkit/run_until.hpp"
#include "testkit/services.hpp"

namespace corvantis::checks {
namespace chains_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `f`'s coroutine on `io` until it ends, then a little longer so that the chains' re-arm
// tasks with a zero interval enqueue their next job; sleeping ones stay pending (they are
// stopped when the test ends).
template <class F>
auto run(asio::io_context& io, F&& f) {
  using T = typename decltype(f())::value_type;
  // The completion handler below fills `error` and `done` by reference, which holds because this
  // function does not return before `done` is set.
  std::exception_ptr error;
  // There is no optional of void, so a coroutine without a result stores an int 0 here and the int
  // is dropped at the end.
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await f();
          out.emplace(0);
        } else {
          out.emplace(co_await f());
        }
      },
      [&](std::exception_ptr e) {
        // The handler also runs when `f` throws, so a failing coroutine ends the loop below as
        // well and its exception is kept for the caller.
        error = e;
        done = true;
      });
  testkit::run_until(io, [&] { return done; });
  // This is real time: a task asleep on a long interval makes the call last the full 30 ms, while
  // an io_context with no work left returns sooner. A re-arm that needs longer than this would not
  // be seen by the next assertion.
  io.run_for(std::chrono::milliseconds(30));
  // Rethrown after the extra time, so the chains' tasks get their turn even when the coroutine
  // failed, and the caller sees the exception as if it had called `f` directly.
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}
using ::testing::ElementsAre;

// Gives the same settable answer to every ping and keeps the addresses in order. Tests read
// `asked` to prove that a run ended before it reached the network step, as a duplicate job or a
// disabled device must.
class FakePinger final : public ping::Pinger {
 public:
  ping::PingOutcome answer{true, 0.0};
  std::vector<std::string> asked;
  asio::awaitable<ping::PingOutcome> ping(std::string ip, std::chrono::milliseconds, std::uint32_t) override {
    asked.push_back(std::move(ip));
    co_return answer;
  }
};

// Records the targets it was asked for; answers when told to.
class FakeSnmp final : public snmp::SnmpClient {
 public:
  bool answers = true;
  std::vector<SnmpTarget> asked;
  asio::awaitable<snmp::SnmpValue> get(SnmpTarget target, std::string) override {
    // Recorded before the failure is thrown, so a request that times out still counts; the subnet
    // test inspects the timeout and retries of just such a request.
    asked.push_back(std::move(target));
    // `uptime_answers` turns this exception into "no answer", so it ends up as `snmp_ok` false and
    // does not fail the job.
    if (!answers) throw snmp::SnmpError("timeout");
    co_return snmp::SnmpValue(snmp::SnmpValue::TimeTicks{42});
  }
  asio::awaitable<std::vector<std::pair<std::string, snmp::SnmpValue>>> walk(SnmpTarget, std::string) override {
    co_return std::vector<std::pair<std::string, snmp::SnmpValue>>{};
  }
  asio::awaitable<std::vector<snmp::SnmpOutcome>> get_many(SnmpTarget, std::vector<std::string>) override {
    co_return std::vector<snmp::SnmpOutcome>{};
  }
};

// Answers each check by its port: a port in `failing` fails with "refused".
class FakeChecker final : public ServiceChecker {
 public:
  std::vector<ServiceCheckRequest> asked;
  asio::awaitable<ServiceCheckOutcome> check(const ServiceCheckRequest& r) override {
    // A refused target is turned away in `run_checks` before the checker is called, so `asked`
    // holds the probes that would really have gone out.
    asked.push_back(r);
    ServiceCheckOutcome o;
    // Port 9 is the one that fails; every other port succeeds. The latency of 3 is set in both
    // cases, so a failed probe's row carries a latency next to its error, unlike the row of a
    // refused target.
    o.ok = r.port != 9;
    o.latency_ms = 3;
    if (!o.ok) o.error = "refused";
    co_return o;
  }
};

// A queue whose enqueues of one kind fail while `failing` is set.
class FlakyQueue final : public queue::QueueStore {
 public:
  explicit FlakyQueue(std::shared_ptr<queue::QueueStore> inner) : inner_(std::move(inner)) {}
  // An empty optional compares unequal to every kind, so enqueues pass through until a test names
  // a kind here, and again after `reset()`.
  std::optional<QueueKind> failing;
  int failures = 0;
  asio::awaitable<std::optional<std::int64_t>> enqueue(QueueKind kind, json::Value payload,
                                                       std::optional<std::string> key) override {
    if (failing == kind) {
      // Counts the refused tries, so a test can let the queue recover after a given number of them
      // and check how many were made.
      ++failures;
      throw Error("queue down");
    }
    // The rest of the class hands its calls to the inner store unchanged, so jobs put in here are
    // the same rows a test lists and claims through `sql_queue`.
    co_return co_await inner_->enqueue(kind, std::move(payload), std::move(key));
  }
  asio::awaitable<std::vector<queue::Job>> claim(QueueKind k, std::string w, std::int64_t l) override {
    return inner_->claim(k, std::move(w), l);
  }
  asio::awaitable<void> complete(std::int64_t id) override { return inner_->complete(id); }
  asio::awaitable<void> fail(std::int64_t id, std::string e) override { return inner_->fail(id, std::move(e)); }
  asio::awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds s) override { return inner_->reclaim_stale(s); }
  asio::awaitable<bool> is_paused(QueueKind k) override { return inner_->is_paused(k); }
  asio::awaitable<void> set_paused(QueueKind k, bool p) override { return inner_->set_paused(k, p); }
  asio::awaitable<std::optional<queue::Job>> get_job(std::int64_t id) override { return inner_->get_job(id); }
  asio::awaitable<queue::QueueStats> queue_stats(QueueKind k) override { return inner_->queue_stats(k); }
  asio::awaitable<std::optional<queue::JobState>> job_state(std::int64_t id) override { return inner_->job_state(id); }
  asio::awaitable<void> set_job_result(std::int64_t id, json::Value r) override {
    return inner_->set_job_result(id, std::move(r));
  }
  asio::awaitable<bool> delete_job(std::int64_t id) override { return inner_->delete_job(id); }
  asio::awaitable<bool> cancel_pending_operator_action(std::int64_t id) override {
    return inner_->cancel_pending_operator_action(id);
  }
  asio::awaitable<bool> pause_job(std::int64_t id) override { return inner_->pause_job(id); }
  asio::awaitable<bool> resume_job(std::int64_t id) override { return inner_->resume_job(id); }
  asio::awaitable<std::uint64_t> clear_jobs(QueueKind k, std::optional<queue::JobState> s) override {
    return inner_->clear_jobs(k, s);
  }
  asio::awaitable<queue::JobPage> list_jobs(QueueKind k, queue::JobFilter f) override {
    return inner_->list_jobs(k, std::move(f));
  }

 private:
  // Shared with the fixture's `sql_queue`, which lets a test claim and complete jobs directly
  // while the chains enqueue through this wrapper.
  std::shared_ptr<queue::QueueStore> inner_;
};

// Real stores over one in-memory SQLite database; the clients are fakes.
class Chains : public ::testing::Test {
 protected:
  void SetUp() override {
    run(io, [&]() -> asio::awaitable<void> {
      const auto url = db::memory_database_url();
      // An in-memory SQLite database vanishes with its last connection, so one is held open before
      // the store's own connection is made.
      co_await db::open_memory_keepalive(url);
      auto database = co_await db::connect(url, db::testing::quiet(1));
      co_await db::sqlite_after_connect(database);
      // The tables must exist before the first store call, which is the write of the poll
      // intervals at the end of this block.
      co_await migration::run_pending(database);
      sql_queue = std::make_shared<queue::SqlQueueStore>(database);
      // The wrapper is what the contexts and the chains get below; `sql_queue` stays reachable for
      // the helpers that list, claim and complete.
      queue = std::make_shared<FlakyQueue>(sql_queue);
      metrics = devices::SqlMetricStore::create(database);
      // Communities are sealed at rest: the stores that keep them need the key.
      const auto cipher = secret::testing::key(7);
      devices = std::make_shared<devices::SqlDeviceStore>(
          devices::SqlDeviceStore(database, metrics, nullptr).with_secret_key(cipher));
      settings = config_store::SqlSettingsStore::create(database, nullptr);
      configs = config_store::SqlDiscoveryConfigStore::create(database, cipher);
      // Next runs come at once, so a test sees them enqueued.
      config_store::PollIntervalsConfig intervals;
      intervals.reachability_secs = 0;
      intervals.service_check_secs = 0;
      co_await settings->set_poll_intervals(intervals);
    });
    reach.queue = queue;
    reach.devices = devices;
    reach.snmp = snmp;
    reach.pinger = pinger;
    reach.discovery_configs = configs;
    reach.settings = settings;
    // The wait passed here ignores its duration, so a retry follows at once, and answers false
    // when a stop was requested. The sleep between two runs does not depend on it: with an
    // interval of 300 s the next job stays out of the queue. Created after the stores, because it
    // takes the queue as it is at this point; replacing `reach.queue` later does not change where
    // next runs are enqueued.
    device_chains = chains::DeviceChains::create(
        queue, io.get_executor(), [this](std::chrono::nanoseconds, std::stop_token stop) -> asio::awaitable<bool> {
          if (during_retry_wait) during_retry_wait();
          co_return !stop.stop_requested();
        });
    reach.chains = device_chains;
    svc.queue = queue;
    svc.devices = devices;
    svc.metrics = metrics;
    svc.checker = checker;
    svc.settings = settings;
    // Made by the fixture and not taken from `device_chains`, so nothing but the service-check
    // runs and the tests' own `forget_schedule` calls touches it.
    svc.state = std::make_shared<ServiceCheckState>();
    svc.chains = device_chains;
    // An empty set, so that `profile_set` is usable from the start; each service-check test
    // replaces it before it applies a profile.
    use_profiles({});
  }

  void TearDown() override {
    // The order matters: the stop comes first, then the loop runs so that sleeping tasks can wake,
    // see it and end while the fixture's members still exist. The five seconds are an upper limit,
    // as the loop returns once no work is left. `restart` is needed because an io_context that ran
    // out of work stays stopped until then.
    device_chains->shutdown();
    io.restart();
    io.run_for(std::chrono::seconds(5));
  }

  // True when this call started the chain, false when one was already live. Reachability chains
  // have no generations, so 0 is passed here just as the job passes 0 to claim, re-arm and stop.
  asio::awaitable<bool> start_reachability(Uuid id) {
    const auto key = chains::ChainKey::reachability(id);
    co_return co_await device_chains->start(key, 0);
  }
  // Takes the generation that `apply_profile` answered. A job whose generation differs from the
  // stored one ends without checking, so a test must pass on the current value to get a running
  // chain.
  asio::awaitable<bool> start_checks(Uuid id, std::int64_t generation) {
    const auto key = chains::ChainKey::service_check(id);
    co_return co_await device_chains->start(key, generation);
  }
  bool reachability_marked(Uuid id) const { return device_chains->reachability_scheduled_devices()->contains(id); }

  // Builds a new set instead of changing the old one. The run looks its profile up by name, so the
  // device keeps its profile and generation while the content behind the name changes.
  void use_profiles(std::vector<profiles::ProfileFile> list) {
    svc.profile_set = profiles::build_profile_set(std::move(list));
  }

  Uuid add_device(std::string ip = "127.0.0.1") {
    return run(io, [&]() -> asio::awaitable<Uuid> {
      auto r = co_await devices->register_ip(ip);
      co_return r.device_id;
    });
  }

  // The pending jobs of a kind, oldest first.
  std::vector<queue::Job> pending(QueueKind kind) {
    return run(io, [&]() -> asio::awaitable<std::vector<queue::Job>> {
      queue::JobFilter f;
      f.state = queue::JobState::Pending;
      // More than any test here queues, so the sizes the tests compare are not cut off by paging.
      f.limit = 100;
      auto page = co_await sql_queue->list_jobs(kind, f);
      co_return page.jobs;
    });
  }

  // Claims the oldest pending job of the kind and runs it through the entry point; the
  // handler's failure text, if any.
  std::optional<std::string> run_next(QueueKind kind) {
    // Claimed through `sql_queue`, so a FlakyQueue told to fail does not get in the way. Since the
    // oldest job comes first, tests with several chains rely on the order in which they were
    // started.
    auto jobs = run(io, [&]() -> asio::awaitable<std::vector<queue::Job>> { return sql_queue->claim(kind, "t", 1); });
    EXPECT_EQ(jobs.size(), 1u);
    // A text instead of nullopt, so a caller that expects success fails on its own line too and no
    // empty vector is indexed.
    if (jobs.empty()) return "no job";
    return run_job(std::move(jobs[0]));
  }
  // Plays the part of the worker for one job and picks the entry point by its queue; any kind
  // other than ReachabilityPoll goes to the service checks. The job may be one that was never
  // claimed or whose fields a test has edited.
  std::optional<std::string> run_job(queue::Job job) {
    return run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
      std::optional<std::string> failure;
      try {
        if (job.queue == QueueKind::ReachabilityPoll)
          co_await run_reachability_poll_job(reach, job);
        else
          co_await run_service_check_poll_job(svc, job);
        // Reached on success alone. After a failure the job is not handed back to the queue, so a
        // test that wants the retry runs the same job again itself.
        co_await sql_queue->complete(job.id);
      } catch (...) {
        failure = current_exception_as_error().message();
      }
      co_return failure;
    });
  }

  std::optional<devices::Device> device(Uuid id) {
    return run(io, [&]() -> asio::awaitable<std::optional<devices::Device>> { return devices->get(id); });
  }

  // Declared first and therefore destroyed last, after the chains and stores that were built on
  // its executor.
  asio::io_context io;
  // Retries of a failed enqueue wait no time; `during_retry_wait` runs in each wait.
  std::function<void()> during_retry_wait;
  chains::DeviceChainsHandle device_chains;
  std::shared_ptr<queue::SqlQueueStore> sql_queue;
  std::shared_ptr<FlakyQueue> queue;
  devices::MetricStoreHandle metrics;
  std::shared_ptr<devices::SqlDeviceStore> devices;
  config_store::SettingsStoreHandle settings;
  config_store::DiscoveryConfigStoreHandle configs;
  std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
  std::shared_ptr<FakeSnmp> snmp = std::make_shared<FakeSnmp>();
  // The fakes are made once per test and shared with the contexts, so changing `answer` or
  // `answers` in the middle of a test affects the next run.
  std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>();
  ReachabilityContext reach;
  ServiceCheckContext svc;
};

// The expected payload for a device. It is compared with `alert_eval` jobs as well, since both
// payloads are written as the same JSON holding the device id.
json::Value payload_of(Uuid id) {
  queue::ReachabilityPollPayload p;
  p.device_id = id;
  return queue::write_payload(p);
}

TEST_F(Chains, ReachabilityRunRecordsAsksForEvaluationAndRearms) {
  const auto id = add_device();
  pinger->answer = ping::PingOutcome{true, 0.0};
  // The first start enqueues the job; the second finds the chain live, answers false and adds
  // nothing, hence the single pending job.
  EXPECT_TRUE(run(io, [&] { return start_reachability(id); }));
  EXPECT_FALSE(run(io, [&] { return start_reachability(id); }));
  ASSERT_EQ(pending(QueueKind::ReachabilityPoll).size(), 1u);

  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);
  const auto d = device(id);
  EXPECT_EQ(d->ping_ok, true);
  EXPECT_EQ(d->ping_loss_pct, 0.0);
  // No credentials: no SNMP request.
  EXPECT_EQ(d->snmp_ok, false);
  // The job skips the uptime request without credentials, so `snmp_ok` is stored as false although
  // the fake would have answered.
  EXPECT_TRUE(snmp->asked.empty());
  const auto evals = pending(QueueKind::AlertEval);
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(json::write(evals[0].payload), json::write(payload_of(id)));
  // The next run of the chain, exactly one.
  const auto next = pending(QueueKind::ReachabilityPoll);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(json::write(next[0].payload), json::write(payload_of(id)));
  EXPECT_TRUE(reachability_marked(id));

  // The evaluation still waiting reads the next run's state too: no second one waits beside it.
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);
  // Two runs, one waiting evaluation: the follow-up carries the device's id as its waiting key,
  // and a job waiting under that key absorbs the second request.
  const auto still = pending(QueueKind::AlertEval);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].dedupe_key, boost::uuids::to_string(id));
}

// Where the jobs share the devices' database, the device's state and its evaluation's job are
// written in one unit of work; should that unit fail, the state is still written on its own.
TEST_F(Chains, ReachabilityStateAndItsEvaluationShareOneUnitOrFallBackToTwo) {
  // The run now gets the SQL queue itself instead of the wrapper, so the closing write meets a
  // queue on the devices' own database. The chains still enqueue through the wrapper, into the
  // same tables.
  reach.queue = sql_queue;
  const auto id = add_device();
  pinger->answer = ping::PingOutcome{true, 0.0};
  EXPECT_TRUE(run(io, [&] { return start_reachability(id); }));
  logging::Capture capture;
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);
  EXPECT_EQ(device(id)->ping_ok, true);
  EXPECT_EQ(pending(QueueKind::AlertEval).size(), 1u);

  // The first evaluation is running by then, so the next run asks for another, which is refused.
  run(io, [&] {
    // Moving the first evaluation to in_progress means that none is waiting, so the next run
    // really tries an insert, which the trigger aborts. The trigger looks at the queue type, so
    // the chain's own next job can still be inserted.
    return sql_queue->database().execute_script(
        "UPDATE jobs SET state = 'in_progress' WHERE queue_type = 'alert_eval'; "
        "CREATE TRIGGER refuse_evaluations BEFORE INSERT ON jobs WHEN NEW.queue_type = 'alert_eval' "
        "BEGIN SELECT RAISE(ABORT, 'evaluations refused'); END");
  });
  // Differs from the first run's answer, so the values read below can only come from the second
  // run. Had the aborted unit been the sole write, the device would still show `ping_ok` true.
  pinger->answer = ping::PingOutcome{false, 100.0};
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);
  const auto d = device(id);
  EXPECT_EQ(d->ping_ok, false);
  EXPECT_EQ(d->ping_loss_pct, 100.0);
  // The first evaluation is in progress and the second was refused; a refused follow-up is not
  // tried again, as the next run asks anew.
  EXPECT_TRUE(pending(QueueKind::AlertEval).empty());
  // The warning belongs to a state that could not be written at all. Here the write on its own
  // succeeded, so nothing is logged under that text.
  EXPECT_TRUE(capture.find("failed to persist reachability this tick — will retry next tick").empty());
  EXPECT_EQ(pending(QueueKind::ReachabilityPoll).size(), 1u) << "the chain goes on";
}

TEST_F(Chains, ReachabilityUptimeUsesTheFirstListedSubnet) {
  const auto id = add_device("127.0.0.1");
  run(io, [&]() -> asio::awaitable<void> {
    SnmpCredentials creds;
    creds.port = 51161;
    co_await devices->set_snmp_credentials(id, creds);
    for (auto [name, timeout, retries] : {std::tuple{"a-first", 777, 3}, std::tuple{"b-second", 555, 2}}) {
      config_store::DiscoveryConfig c;
      c.name = name;
      c.enabled = false;  // disabled configurations count too
      config_store::SubnetSpec s;
      s.ip = "127.0.0.0";
      s.mask = "255.0.0.0";
      s.snmp_timeout_ms = timeout;
      s.snmp_retries = retries;
      c.subnets.push_back(s);
      co_await configs->save(c);
    }
    co_await start_reachability(id);
  });
  snmp->answers = true;
  // Ping fails while SNMP answers, which shows that the two are recorded independently: a device
  // that does not answer a ping is still asked for its uptime.
  pinger->answer = ping::PingOutcome{false, 100.0};
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);
  ASSERT_EQ(snmp->asked.size(), 1u);
  EXPECT_EQ(snmp->asked[0].addr, "127.0.0.1");
  EXPECT_EQ(snmp->asked[0].port, 51161);
  EXPECT_EQ(snmp->asked[0].timeout_ms, 777u);
  EXPECT_EQ(snmp->asked[0].retries, 3u);
  const auto d = device(id);
  EXPECT_EQ(d->ping_ok, false);
  EXPECT_EQ(d->ping_loss_pct, 100.0);
  EXPECT_EQ(d->snmp_ok, true);

  // Outside every subnet: 2000 ms and one retry; a failed read is snmp_ok false.
  const auto other = add_device("192.0.2.7");
  run(io, [&]() -> asio::awaitable<void> {
    SnmpCredentials creds;
    co_await devices->set_snmp_credentials(other, creds);
    co_await start_reachability(other);
  });
  snmp->answers = false;
  // The list also holds the first device's re-armed job, so the right one is picked by its payload
  // and not by its position.
  auto jobs = pending(QueueKind::ReachabilityPoll);
  ASSERT_FALSE(jobs.empty());
  for (auto& job : jobs)
    if (json::write(job.payload) == json::write(payload_of(other))) {
      // This job comes from the list and was not claimed, so its attempt numbers are set by hand
      // to look like the first attempt of five.
      job.attempts = 1;
      job.max_attempts = 5;
      EXPECT_EQ(run_job(job), std::nullopt);
    }
  ASSERT_EQ(snmp->asked.size(), 2u);
  EXPECT_EQ(snmp->asked[1].timeout_ms, 2000u);
  EXPECT_EQ(snmp->asked[1].retries, 1u);
  EXPECT_EQ(device(other)->snmp_ok, false);
}

TEST_F(Chains, ReachabilityChainEndsWithItsDeviceAndSkipsDisabledOnes) {
  // Started before `off` below, so its job is the older one and the first `run_next` gets it.
  const auto gone = add_device("10.0.0.1");
  const auto off = add_device("10.0.0.2");
  run(io, [&]() -> asio::awaitable<void> {
    co_await devices->set_enabled(off, false);
    co_await start_reachability(gone);
    co_await start_reachability(off);
    // Removed after its chain was started, so the job is already in the queue when the device
    // disappears.
    co_await devices->remove(gone);
  });
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);  // the deleted one
  EXPECT_FALSE(reachability_marked(gone));
  // The run stopped the chain instead of leaving it marked; otherwise a later start for the same
  // id would be refused by a chain that no longer has a job.
  EXPECT_FALSE(device_chains->live(chains::ChainKey::reachability(gone), 0));
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);  // the disabled one
  EXPECT_TRUE(pinger->asked.empty());
  // Still unset and not false: a run for a disabled device writes no state, it just re-arms, so
  // the polling resumes by itself once the device is enabled.
  EXPECT_EQ(device(off)->ping_ok, std::nullopt);
  EXPECT_TRUE(pending(QueueKind::AlertEval).empty());
  // Only the disabled device's chain goes on.
  const auto next = pending(QueueKind::ReachabilityPoll);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(json::write(next[0].payload), json::write(payload_of(off)));
}

TEST_F(Chains, OneReachabilityChainPerDevice) {
  const auto id = add_device();
  // A job left in the queue by an earlier process becomes the chain.
  std::int64_t old_job = run(io, [&]() -> asio::awaitable<std::int64_t> {
    // Enqueued past `device_chains`, which therefore knows nothing of this job until the run
    // claims the chain with the job's id.
    auto job_id = co_await sql_queue->enqueue(QueueKind::ReachabilityPoll, payload_of(id), std::nullopt);
    co_return *job_id;
  });
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);
  EXPECT_TRUE(reachability_marked(id));
  // So the identity job's start call starts nothing.
  EXPECT_FALSE(run(io, [&] { return start_reachability(id); }));
  const auto next = pending(QueueKind::ReachabilityPoll);
  ASSERT_EQ(next.size(), 1u);
  // A different id shows that the pending job is the re-armed next run and not the old one left
  // behind.
  EXPECT_NE(next[0].id, old_job);
  // A stray duplicate does nothing and ends.
  auto stray = next[0];
  // A job id the chain does not hold. The claim compares ids, so this run is a duplicate although
  // its payload is right, and it ends before the device is even looked up.
  stray.id = next[0].id + 1000;
  pinger->asked.clear();
  EXPECT_EQ(run_job(stray), std::nullopt);
  EXPECT_TRUE(pinger->asked.empty());
  EXPECT_EQ(pending(QueueKind::ReachabilityPoll).size(), 1u);
}

// A chain whose next run cannot be enqueued keeps its mark and retries (logged, numbered)
// until the queue takes the run; so does a start, which never fails its caller.
TEST_F(Chains, ReachabilityRearmIsRetriedUntilTheRunIsEnqueued) {
  const auto id = add_device();
  run(io, [&] { return start_reachability(id); });
  // Set after the start, so the first job is in the queue and only the re-arm meets the failure.
  // Evaluations are of another kind and still pass.
  queue->failing = QueueKind::ReachabilityPoll;
  // The database comes back after three failed tries.
  during_retry_wait = [&] {
    if (queue->failures >= 3) queue->failing.reset();
  };
  logging::Capture capture;
  EXPECT_EQ(run_next(QueueKind::ReachabilityPoll), std::nullopt);
  EXPECT_EQ(queue->failures, 3);
  const auto retried = capture.find("could not enqueue the next run of a device's chain; retrying");
  ASSERT_EQ(retried.size(), 3u);
  // The device is named by its UUID text, never by its bytes.
  EXPECT_EQ(retried[0].field("device_id"), boost::uuids::to_string(id));
  EXPECT_EQ(retried[0].field("kind"), "reachability_poll");
  // Attempts are numbered from 1, so the third warning carries "3"; the fourth try succeeded and
  // logged none.
  EXPECT_EQ(retried[2].field("attempt"), "3");
  EXPECT_TRUE(capture.find("a device's chain stopped: its next run could not be enqueued").empty());
  EXPECT_TRUE(reachability_marked(id));
  const auto next = pending(QueueKind::ReachabilityPoll);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(json::write(next[0].payload), json::write(payload_of(id)));

  // A start whose first enqueue fails counts as the chain and lands once the queue is back.
  const auto other = add_device("10.0.0.9");
  // The callback above is still installed and compares with 3, so the counter starts again from 0
  // to give this start the same three failures.
  queue->failures = 0;
  queue->failing = QueueKind::ReachabilityPoll;
  EXPECT_TRUE(run(io, [&] { return start_reachability(other); }));
  EXPECT_TRUE(reachability_marked(other));
  // One is the first device's next run, the other the new device's first run, which arrived
  // through the retries.
  EXPECT_EQ(pending(QueueKind::ReachabilityPoll).size(), 2u);
}

// ---- service checks --------------------------------------------------------------------------

profiles::ServiceCheckSpec spec(std::string name, std::uint16_t port, bool enabled = true,
                                std::optional<std::string> target = std::nullopt) {
  profiles::ServiceCheckSpec s;
  s.name = std::move(name);
  s.protocol = profiles::ServiceCheckProtocol::Tcp;
  s.port = port;
  s.enabled = enabled;
  s.target = std::move(target);
  return s;
}

// Without a schedule the chain falls back to the poll setting `service_check_secs`, which the
// fixture sets to 0, so the checks are due at every run.
profiles::ProfileFile profile(std::string name, std::vector<profiles::ServiceCheckSpec> checks,
                              std::optional<Schedule> schedule = std::nullopt) {
  profiles::ProfileFile p;
  p.profile.name = std::move(name);
  p.profile_version = "v1";
  p.service_checks.checks = std::move(checks);
  p.service_checks.schedule = std::move(schedule);
  return p;
}

std::string text_of(const MetricValue& v) { return devices::metric_value_to_json_text(v); }

TEST_F(Chains, ServiceCheckRunStoresOneRowPerEnabledCheckInOrder) {
  // One check for each path through `run_checks`: "web" succeeds, "off" is disabled and leaves no
  // row, "other" names an address that is not the device's and is refused, "down" fails on port 9.
  // That makes two probes but three rows.
  use_profiles({profile("edge", {spec("web", 80), spec("off", 81, false), spec("other", 22, true, "10.9.9.9"),
                                  spec("down", 9)})});
  const auto id = add_device("127.0.0.1");
  std::int64_t generation = run(io, [&]() -> asio::awaitable<std::int64_t> {
    auto applied = co_await devices->apply_profile(id, "edge", "v1");
    co_await start_checks(id, applied.generation);
    co_return applied.generation;
  });
  logging::Capture capture;
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);

  // The rejected target is never probed; the others run with "/" and 2000 ms.
  ASSERT_EQ(checker->asked.size(), 2u);
  EXPECT_EQ(checker->asked[0].target, "127.0.0.1");
  EXPECT_EQ(checker->asked[0].path, "/");
  EXPECT_EQ(checker->asked[0].timeout, 2000ms);
  const auto values = run(io, [&] { return metrics->current_values(id); });
  ASSERT_TRUE(values.contains("service_checks"));
  // Compared as one text, which also fixes the row order to that of the profile. The refused row
  // has no `latency_ms`, since no probe took place, while the failed one has both a latency and an
  // error.
  EXPECT_EQ(text_of(values.at("service_checks")),
            R"([{"index":"web","fields":{"latency_ms":3,"name":"web","ok":true,"protocol":"tcp","target":"127.0.0.1:80"}},)"
            R"({"index":"other","fields":{"error":"service-check target must equal the device management IP","name":"other","ok":false,"protocol":"tcp","target":"10.9.9.9:22"}},)"
            R"({"index":"down","fields":{"error":"refused","latency_ms":3,"name":"down","ok":false,"protocol":"tcp","target":"127.0.0.1:9"}}])");
  ASSERT_EQ(capture.find("service check target rejected").size(), 1u);
  EXPECT_EQ(capture.find("service check target rejected")[0].field("error"),
            "service-check target must equal the device management IP");
  ASSERT_EQ(capture.find("service check failed").size(), 1u);
  EXPECT_EQ(capture.find("service check failed")[0].field("check"), "down");
  // Failed and refused checks do not hold the evaluation back: it is asked for once per run, after
  // the rows are stored.
  EXPECT_EQ(pending(QueueKind::AlertEval).size(), 1u);
  // The chain goes on with its generation.
  const auto next = pending(QueueKind::ServiceCheckPoll);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(json::write(next[0].payload), R"({"device_id":")" + boost::uuids::to_string(id) +
                                              R"(","generation":)" + std::to_string(generation) + "}");
}

// A device at an address no device can have (cloud metadata here) is never probed: each
// enabled check, with or without a target of its own, leaves the refused row and the WARN.
TEST_F(Chains, AnAddressNoDeviceCanHaveIsNeverProbed) {
  // The second check names the device's own address, so it passes the rule that the two must be
  // equal; it is refused for the kind of address alone.
  use_profiles({profile("edge", {spec("web", 80), spec("same", 22, true, "169.254.169.254")})});
  const auto id = add_device("169.254.169.254");
  run(io, [&]() -> asio::awaitable<void> {
    auto applied = co_await devices->apply_profile(id, "edge", "v1");
    co_await start_checks(id, applied.generation);
  });
  logging::Capture capture;
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);

  EXPECT_TRUE(checker->asked.empty());
  const std::string refusal =
      "service-check target must not be an unspecified, link-local, multicast, reserved or broadcast address "
      "(169.254.169.254)";
  const auto values = run(io, [&] { return metrics->current_values(id); });
  ASSERT_TRUE(values.contains("service_checks"));
  EXPECT_EQ(text_of(values.at("service_checks")),
            R"([{"index":"web","fields":{"error":")" + refusal +
                R"(","name":"web","ok":false,"protocol":"tcp","target":"169.254.169.254:80"}},)"
                R"({"index":"same","fields":{"error":")" + refusal +
                R"(","name":"same","ok":false,"protocol":"tcp","target":"169.254.169.254:22"}}])");
  const auto rejected = capture.find("service check target rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].field("ip"), "169.254.169.254");
  EXPECT_EQ(rejected[0].field("error"), refusal);
  // A refused check skips the probe and the branch that logs a failed one, so it leaves one
  // warning and not two.
  EXPECT_TRUE(capture.find("service check failed").empty());
}

TEST_F(Chains, ServiceChecksRunWhenDueAndAProfileChangeMakesThemDue) {
  use_profiles({profile("edge", {spec("web", 80)})});
  const auto id = add_device();
  run(io, [&]() -> asio::awaitable<void> {
    auto applied = co_await devices->apply_profile(id, "edge", "v1");
    co_await start_checks(id, applied.generation);
  });
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
  EXPECT_EQ(checker->asked.size(), 1u);
  // With 300 s between runs, the next run finds the checks not due yet and waits.
  run(io, [&]() -> asio::awaitable<void> {
    // The second job is already in the queue, re-armed with the old interval of 0; the settings
    // are read again in each run, so it sees 300 s.
    config_store::PollIntervalsConfig intervals;
    intervals.service_check_secs = 300;
    co_await settings->set_poll_intervals(intervals);
  });
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
  EXPECT_EQ(checker->asked.size(), 1u);
  // The run that found nothing due still re-armed the chain, now asleep for about five minutes, so
  // no job is pending.
  EXPECT_TRUE(pending(QueueKind::ServiceCheckPoll).empty());
  // A changed profile: the profile-apply job forgets the schedule and starts the new
  // generation's chain, whose first run checks at once.
  svc.state->forget_schedule(id);
  run(io, [&]() -> asio::awaitable<void> {
    // The new version brings a new generation, and starting that one succeeds although the older
    // chain is still asleep. Without the forgotten schedule the first run would find the last
    // checks only moments old, far below 300 s, and skip them.
    auto applied = co_await devices->apply_profile(id, "edge", "v2");
    EXPECT_TRUE(co_await start_checks(id, applied.generation));
  });
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
  EXPECT_EQ(checker->asked.size(), 2u);
}

// A calendar schedule: the checks run in the minute its time names (seconds play no part), at
// most once per local day, and again that day only after a profile change forgot the run.
TEST_F(Chains, CalendarChecksRunInTheirMinuteOncePerLocalDay) {
  CalendarSchedule at;
  // 10:30:45. The steps below run at 10:30:00 and at 10:30:59, on either side of the 45 seconds,
  // to show that the hour and minute decide.
  at.time = TimeOfDay{10, 30, 45, 0};
  use_profiles({profile("edge", {spec("web", 80)}, Schedule{at})});
  const auto id = add_device();
  run(io, [&]() -> asio::awaitable<void> {
    auto applied = co_await devices->apply_profile(id, "edge", "v1");
    co_await start_checks(id, applied.generation);
  });
  LocalTime now;
  // Only the local clock is replaced, because a calendar schedule does not use the monotonic one
  // to decide. It reads `now` by reference, so each step sets the time by assigning to it.
  svc.clocks.local = [&] { return now; };
  using std::chrono::December;
  const auto day1 = std::chrono::year{2026} / December / 14;
  const auto day2 = std::chrono::year{2026} / December / 15;
  struct Step {
    const char* what;
    LocalTime local;
    bool forget;  // a profile change forgot the device's runs first
    bool runs;
  };
  // The steps share one chain and build on each other. On day 1 the run at 10:30:00 is remembered
  // by its date, so 10:30:50 is skipped although the minute matches; 10:30:55 runs because the
  // memory was cleared first. On day 2 the stored date differs, so only the time counts: 11:30
  // does not match, 10:30 does.
  const Step steps[] = {
      {"a minute early", {day1, 10, 29, 59}, false, false},
      {"its minute, seconds before the time's", {day1, 10, 30, 0}, false, true},
      {"its minute again that day", {day1, 10, 30, 50}, false, false},
      {"a minute late", {day1, 10, 31, 0}, false, false},
      {"its minute after a profile change", {day1, 10, 30, 55}, true, true},
      {"the next day, an hour late", {day2, 11, 30, 0}, false, false},
      {"the next day, its minute", {day2, 10, 30, 59}, false, true},
  };
  std::size_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    now = step.local;
    if (step.forget) svc.state->forget_schedule(id);
    // A step that skips its checks still re-arms with the interval of 0, so each step finds
    // exactly one job to claim.
    EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
    if (step.runs) ++expected;
    // A running total, not a count per step: it ends at 3, from the second, fifth and last steps.
    EXPECT_EQ(checker->asked.size(), expected);
  }
}

TEST_F(Chains, ServiceCheckChainEndsWithItsGeneration) {
  use_profiles({profile("edge", {spec("web", 80)}), profile("core", {spec("ssh", 22)})});
  const auto id = add_device();
  std::int64_t second_generation = 0;
  run(io, [&]() -> asio::awaitable<void> {
    auto first = co_await devices->apply_profile(id, "edge", "v1");
    EXPECT_TRUE(co_await start_checks(id, first.generation));
    EXPECT_FALSE(co_await start_checks(id, first.generation));
    auto second = co_await devices->apply_profile(id, "core", "v1");
    second_generation = second.generation;
    // A newer generation starts even though the first one's chain is live; the same generation a
    // second time, as above, does not.
    EXPECT_TRUE(co_await start_checks(id, second.generation));
  });
  // Starting the newer chain does not remove the older job from the queue. That job ends when it
  // runs and finds that its generation is no longer the stored one.
  ASSERT_EQ(pending(QueueKind::ServiceCheckPoll).size(), 2u);
  // The old generation's job ends without checking; the new one runs and re-arms.
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
  EXPECT_TRUE(checker->asked.empty());
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
  ASSERT_EQ(checker->asked.size(), 1u);
  // Port 22 belongs to "core", so the check came from the second profile and not from "edge" with
  // its port 80.
  EXPECT_EQ(checker->asked[0].port, 22);
  EXPECT_EQ(pending(QueueKind::ServiceCheckPoll).size(), 1u);

  // A profile without checks ends the chain and frees its mark.
  use_profiles({profile("edge", {spec("web", 80)}), profile("core", {})});
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
  EXPECT_TRUE(pending(QueueKind::ServiceCheckPoll).empty());
  EXPECT_FALSE(device_chains->live(chains::ChainKey::service_check(id), second_generation));
}

TEST_F(Chains, DisabledDeviceKeepsItsServiceCheckChainWithoutChecking) {
  use_profiles({profile("edge", {spec("web", 80)})});
  const auto id = add_device();
  run(io, [&]() -> asio::awaitable<void> {
    auto applied = co_await devices->apply_profile(id, "edge", "v1");
    // Disabled after the profile was applied, so the chain has a profile with a check that is due,
    // and the enabled flag alone keeps it from running.
    co_await devices->set_enabled(id, false);
    co_await start_checks(id, applied.generation);
  });
  EXPECT_EQ(run_next(QueueKind::ServiceCheckPoll), std::nullopt);
  EXPECT_TRUE(checker->asked.empty());
  EXPECT_TRUE(pending(QueueKind::AlertEval).empty());
  EXPECT_EQ(pending(QueueKind::ServiceCheckPoll).size(), 1u);
}

TEST_F(Chains, FailedAlertEvalEnqueueFailsTheServiceCheckJob) {
  use_profiles({profile("edge", {spec("web", 80)})});
  const auto id = add_device();
  std::int64_t generation = 0;
  run(io, [&]() -> asio::awaitable<void> {
    auto applied = co_await devices->apply_profile(id, "edge", "v1");
    generation = applied.generation;
    co_await start_checks(id, applied.generation);
  });
  // The enqueue of the evaluation comes after the metric write, so the checks have run and their
  // rows are stored by the time the job fails.
  queue->failing = QueueKind::AlertEval;
  auto jobs = run(io, [&]() -> asio::awaitable<std::vector<queue::Job>> {
    return sql_queue->claim(QueueKind::ServiceCheckPoll, "t", 1);
  });
  ASSERT_EQ(jobs.size(), 1u);
  // Claimed by hand instead of through `run_next` so that this can be set: with attempts left the
  // failure releases the chain for the retry, while on the last attempt it would stop it.
  jobs[0].max_attempts = 5;
  EXPECT_EQ(run_job(jobs[0]), "queue down");
  // A failed run does not re-arm. The retry carries the chain on, and a next run beside it would
  // double the chain.
  EXPECT_TRUE(pending(QueueKind::ServiceCheckPoll).empty());
  // Not the last attempt: the chain is still the job's, which the queue retries.
  EXPECT_TRUE(device_chains->live(chains::ChainKey::service_check(id), generation));
  // The retry (the same job) owns the chain again: it checks and re-arms it.
  queue->failing.reset();
  // The failed run had recorded its time before it probed, so under a longer interval the retry
  // would find the checks not due. Forgetting the record makes it check whatever the interval is.
  svc.state->forget_schedule(id);
  // Same job id with one more attempt, as the queue would hand it out again; the id is what lets
  // the claim succeed.
  ++jobs[0].attempts;
  EXPECT_EQ(run_job(jobs[0]), std::nullopt);
  // One probe from the failed run and one from the retry.
  EXPECT_EQ(checker->asked.size(), 2u);
  EXPECT_EQ(pending(QueueKind::ServiceCheckPoll).size(), 1u);
}

TEST(ServiceCheckRows, TargetRuleRequestAndRow) {
  EXPECT_EQ(check_service_target(std::nullopt, "10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(check_service_target("10.0.0.5", "10.0.0.5"), "10.0.0.5");
  // The comparison is by text, not by parsed address: a leading zero or a space is enough to be
  // refused. An empty target counts as a target and is refused too, unlike one that is not set.
  for (std::string other : {"10.0.0.05", " 10.0.0.5", "10.0.0.6", ""})
    EXPECT_EQ(check_service_target(other, "10.0.0.5"),
              std::unexpected(std::string("service-check target must equal the device management IP")));

  // Addresses no device can have are refused, named in the text, whether the check names its
  // target or not; private ranges, loopback and the other IPv6 forms are monitored.
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"0.0.0.0", true},          {"0.255.1.2", true},        {"169.254.169.254", true},  {"169.254.0.1", true},
      {"224.0.0.1", true},        {"239.255.255.250", true},  {"240.0.0.1", true},        {"255.255.255.255", true},
      {"::", true},               {"fe80::1", true},          {"febf::1", true},          {"ff02::1", true},
      {"ff05::1:3", true},        {"::ffff:169.254.169.254", true}, {"::ffff:0.0.0.0", true},
      {"::ffff:224.0.0.251", true}, {"::ffff:255.255.255.255", true},
      {"127.0.0.1", false},       {"::1", false},             {"10.0.0.5", false},        {"172.16.0.1", false},
      {"192.168.1.1", false},     {"100.64.0.1", false},      {"198.18.0.1", false},      {"1.0.0.0", false},
      {"169.253.255.255", false}, {"169.255.0.0", false},     {"223.255.255.255", false}, {"fd00::1", false},
      {"fec0::1", false},         {"2001:db8::1", false},     {"::ffff:10.0.0.5", false}, {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const std::string address = c.address;
    // The refusal names the address in the form Boost.Asio prints, so the expected text is built
    // by parsing and printing it here instead of copying the case's spelling.
    const std::string refusal =
        "service-check target must not be an unspecified, link-local, multicast, reserved or broadcast address (" +
        boost::asio::ip::make_address(address).to_string() + ")";
    // Once without a target and once with the device's own address; both must give the same
    // result, so naming the address explicitly does not get round the rule.
    for (const auto& target : {std::optional<std::string>(), std::optional<std::string>(address)}) {
      const auto got = check_service_target(target, address);
      if (c.refused)
        EXPECT_EQ(got, std::unexpected(refusal)) << address;
      else
        EXPECT_EQ(got, address) << address;
    }
  }

  profiles::ServiceCheckSpec s;
  s.name = "api";
  s.protocol = profiles::ServiceCheckProtocol::Https;
  s.port = 8443;
  s.path = "";
  // The largest unsigned value does not fit the signed count of milliseconds. The request must
  // saturate at the maximum, as a plain conversion would turn it into a negative timeout.
  s.timeout_ms = std::numeric_limits<std::uint64_t>::max();
  s.expected_status = 204;
  s.body_contains = "ok";
  const auto r = build_service_check_request(s, "10.0.0.5");
  // An empty path becomes "/", just as in the service-check run above, where the spec leaves the
  // path untouched.
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.timeout, std::chrono::milliseconds::max());
  EXPECT_EQ(r.expected_status, 204);
  EXPECT_EQ(r.body_contains, "ok");
  EXPECT_EQ(r.port, 8443);

  ServiceCheckOutcome ok;
  ok.ok = true;
  ok.latency_ms = 12;
  // The row names the address and the port together and leaves `error` out on success. The
  // expected status and body text belong to the request and do not appear in it.
  EXPECT_EQ(text_of(MetricValue(MetricValue::Table{service_check_result_row(s, "10.0.0.5", ok)})),
            R"([{"index":"api","fields":{"latency_ms":12,"name":"api","ok":true,"protocol":"https","target":"10.0.0.5:8443"}}])");
}

}  // namespace chains_test
}  // namespace corvantis::checks
