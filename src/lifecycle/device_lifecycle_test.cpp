#include "lifecycle/device_lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "alerting/condition_state.hpp"
#include "chains/test_support.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "json/write.hpp"
#include "lifecycle/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"
#include "testkit/run_until.hpp"

namespace corvantis::lifecycle {
namespace device_lifecycle_test {

using ::testing::UnorderedElementsAre;
using db::testing::run;
using testing::active_alert;
using devices::ApplyProfileOutcome;
using Kind = devices::ApplyProfileOutcome::Kind;
using chains::ChainKey;
using Claim = chains::DeviceChains::Claim;

// A lifecycle over the real device and metric stores on one SQLite file and real chains over a
// queue held in memory; the chains' retries wait no time. Without the secret key the store
// refuses every credential.
struct Env {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "lifecycle.db");
  std::shared_ptr<devices::SqlMetricStore> metrics = devices::SqlMetricStore::create(database);
  std::shared_ptr<devices::SqlDeviceStore> devices;
  std::shared_ptr<alerting::AlertStateStore> alert_state = std::make_shared<alerting::AlertStateStore>();
  std::shared_ptr<chains::testing::MemoryQueue> queue = std::make_shared<chains::testing::MemoryQueue>();
  chains::DeviceChainsHandle chains = chains::DeviceChains::create(
      queue, io.get_executor(),
      [](std::chrono::nanoseconds, std::stop_token stop) -> chains::awaitable<bool> { co_return !stop.stop_requested(); });
  std::shared_ptr<DeviceLifecycle> lifecycle;

  explicit Env(bool with_key = true) {
    devices::SqlDeviceStore store(database, metrics, nullptr);
    devices = std::make_shared<devices::SqlDeviceStore>(
        with_key ? std::move(store).with_secret_key(secret::testing::key(3)) : std::move(store));
    lifecycle = std::make_shared<DeviceLifecycle>(DeviceLifecycleParts{devices, metrics, alert_state, chains});
  }
  ~Env() {
    chains->shutdown();
    settle();
  }

  RegisteredDevice register_device(NewDevice device) {
    return run(io, [&] { return lifecycle->register_device(std::move(device)); });
  }
  std::optional<devices::Device> get(Uuid id) {
    return run(io, [&] { return devices->get(id); });
  }
  Uuid stored(const std::string& ip, std::optional<std::string> profile = std::nullopt) {
    const auto id = run(io, [&] { return devices->register_ip(ip); }).device_id;
    if (profile) run(io, [&] { return devices->apply_profile(id, *profile, "v1"); });
    return id;
  }
  // Lets the chains' retries run to their end.
  void settle() {
    run(io, [&] { return chains->join(); });
  }
  // The chains' jobs as "<kind> <payload>", in the order they landed.
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    for (const auto& j : queue->jobs()) out.push_back(std::string(as_str(j.kind)) + " " + json::write(j.payload));
    return out;
  }
};

std::string identity_job(const std::string& ip) { return R"(snmp_poll {"ip":")" + ip + R"(","recurring":true})"; }
std::string reachability_job(const Uuid& id) {
  return R"(reachability_poll {"device_id":")" + json::format_uuid(id) + R"("})";
}
std::string polling_job(std::string_view kind, const Uuid& id, std::int64_t generation) {
  return std::string(kind) + R"( {"device_id":")" + json::format_uuid(id) + R"(","generation":)" +
         std::to_string(generation) + "}";
}

NewDevice by_hand(std::string ip) {
  NewDevice d;
  d.ip = std::move(ip);
  return d;
}

// Callers racing on one address make one device; exactly one of them created it and started
// its chains.
TEST(DeviceLifecycle, RegistersAnAddressOnceHoweverManyCallersRace) {
  Env env;
  std::vector<RegisteredDevice> answers;
  env.io.restart();
  for (int i = 0; i < 4; ++i)
    boost::asio::co_spawn(
        env.io,
        [&]() -> boost::asio::awaitable<void> { answers.push_back(co_await env.lifecycle->register_device(by_hand("10.0.0.5"))); },
        boost::asio::detached);
  env.io.run();

  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) EXPECT_EQ(a.device_id, answers[0].device_id);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.created; }), 1);
  EXPECT_THAT(env.started(), UnorderedElementsAre(identity_job("10.0.0.5"), reachability_job(answers[0].device_id)));
  const auto listed = run(env.io, [&] { return env.devices->list_all(); });
  EXPECT_EQ(listed.size(), 1u);
}

// What each kind of caller stores, for a new address and for one registered already: the
// credentials and the initial metrics go to a created device only, the profile also to an
// existing one when asked; the chains start where the device is new or got a profile.
TEST(DeviceLifecycle, StoresCredentialsProfileAndMetricsAsTheCallerAsks) {
  struct Case {
    std::string name;
    bool existing;
    bool profile_for_existing;
    bool created;
    std::optional<Kind> applied;
    bool stored;  // credentials and initial metric
  };
  const Case cases[] = {
      {"new address", false, false, true, Kind::Changed, true},
      {"new address, profile for any", false, true, true, Kind::Changed, true},
      {"registered address", true, false, false, std::nullopt, false},
      {"registered address, profile for any", true, true, false, Kind::Changed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.existing) (void)run(env.io, [&] { return env.lifecycle->register_address("10.0.0.7"); });
    ASSERT_TRUE(env.started().empty()) << "registering an address alone starts nothing";

    NewDevice device = by_hand("10.0.0.7");
    device.snmp_auth = SnmpCommunity{SnmpVersion::V2c, " c0mm "};
    device.profile = ProfileChoice{"edge", "v1"};
    device.profile_for_existing = c.profile_for_existing;
    device.initial_metrics.emplace("sysName", MetricValue(std::string("core-1")));
    const auto registered = env.register_device(std::move(device));

    EXPECT_EQ(registered.created, c.created);
    ASSERT_EQ(registered.applied.has_value(), c.applied.has_value());
    if (c.applied) {
      EXPECT_EQ(registered.applied->kind, *c.applied);
    }
    const auto stored = env.get(registered.device_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->profile, c.applied ? std::optional<std::string>("edge") : std::nullopt);
    if (c.stored) {
      EXPECT_EQ(stored->snmp_credentials, (SnmpCredentials{SnmpCommunity{SnmpVersion::V2c, "c0mm"}, 161}));
    } else {
      EXPECT_FALSE(stored->snmp_credentials);
    }
    const auto values = run(env.io, [&] { return env.metrics->current_values(registered.device_id); });
    EXPECT_EQ(values.size(), c.stored ? 1u : 0u);
    // Started before the answer: the chains' first jobs are in the queue.
    if (c.created || c.applied) {
      const auto id = registered.device_id;
      EXPECT_THAT(env.started(), UnorderedElementsAre(identity_job("10.0.0.7"), reachability_job(id),
                                                      polling_job("metric_poll", id, registered.applied->generation),
                                                      polling_job("service_check_poll", id, registered.applied->generation)));
    } else {
      EXPECT_TRUE(env.started().empty());
    }
  }
}

// A creation is one unit. Credentials that cannot be sealed (no secret key) are refused with
// the secret box's message before anything is written: no device, no chains, and a repeated
// call is refused the same way. A first poll that cannot be recorded takes the new device away
// again; the address is then created afresh once the fault is gone.
TEST(DeviceLifecycle, ACreationThatFailsLeavesNoDevice) {
  Env env(/*with_key=*/false);
  NewDevice device = by_hand("10.0.0.8");
  device.snmp_auth = SnmpCommunity{};
  device.profile = ProfileChoice{"edge", "v1"};
  for (int round = 0; round < 2; ++round) {
    try {
      env.register_device(device);
      ADD_FAILURE() << "the credentials were taken without a key";
    } catch (const secret::SecretBoxError& e) {
      EXPECT_EQ(e.secret_error().kind(), secret::SecretError::Kind::KeyRequired);
      EXPECT_EQ(e.message(), "these credentials require CORVANTIS_SECRET_KEY to be configured");
    }
    EXPECT_EQ(run(env.io, [&] { return env.devices->get_by_ip("10.0.0.8"); }), std::nullopt);
    EXPECT_TRUE(env.started().empty());
  }

  run(env.io, [&] {
    return env.database.execute(
        "CREATE TRIGGER refuse_polls BEFORE INSERT ON device_metrics BEGIN SELECT RAISE(FAIL, 'refused'); END");
  });
  NewDevice polled = by_hand("10.0.0.9");
  polled.initial_metrics.emplace("sysName", MetricValue(std::string("edge-1")));
  EXPECT_THROW(env.register_device(polled), Error);
  EXPECT_EQ(run(env.io, [&] { return env.devices->get_by_ip("10.0.0.9"); }), std::nullopt);
  EXPECT_TRUE(env.started().empty());
  run(env.io, [&] { return env.database.execute("DROP TRIGGER refuse_polls"); });
  const auto created = env.register_device(polled);
  EXPECT_TRUE(created.created);
  EXPECT_THAT(env.started(), UnorderedElementsAre(identity_job("10.0.0.9"), reachability_job(created.device_id)));
}

// Removing deletes the row and forgets the device's alert conditions and chains, by id and
// address; an unknown id answers no address and still forgets whatever the process kept of it.
TEST(DeviceLifecycle, RemoveDeletesTheDeviceAndForgetsWhatTheProcessKeptOfIt) {
  Env env;
  const auto kept = env.register_device(by_hand("10.0.0.1")).device_id;
  const auto gone = env.register_device(by_hand("10.0.0.2")).device_id;
  env.alert_state->restore(active_alert(kept, "10.0.0.1"));
  env.alert_state->restore(active_alert(gone, "10.0.0.2"));

  EXPECT_EQ(run(env.io, [&] { return env.lifecycle->remove(gone); }), std::optional<std::string>("10.0.0.2"));
  EXPECT_FALSE(env.get(gone));
  EXPECT_TRUE(env.get(kept));
  EXPECT_TRUE(env.alert_state->active_for_device(gone).empty());
  EXPECT_EQ(env.alert_state->active_for_device(kept).size(), 1u);
  EXPECT_FALSE(env.chains->live(ChainKey::reachability(gone), 0));
  EXPECT_FALSE(env.chains->live(ChainKey::identity("10.0.0.2"), 0));
  EXPECT_FALSE(env.chains->identity_scheduled_ips()->contains("10.0.0.2"));
  EXPECT_TRUE(env.chains->forgotten(ChainKey::identity("10.0.0.2")));
  EXPECT_TRUE(env.chains->live(ChainKey::reachability(kept), 0));
  EXPECT_TRUE(env.chains->live(ChainKey::identity("10.0.0.1"), 0));

  // An unknown id: no address, the device's chains forgotten all the same.
  env.chains->reachability_scheduled_devices()->insert(gone);
  EXPECT_EQ(run(env.io, [&] { return env.lifecycle->remove(gone); }), std::nullopt);
  EXPECT_FALSE(env.chains->reachability_scheduled_devices()->contains(gone));
  EXPECT_TRUE(env.get(kept));
  EXPECT_TRUE(env.chains->live(ChainKey::reachability(kept), 0));
}

// Runs `f` until its task ends while other work stays on the context (a chain asleep for an
// hour, which db::testing::run would wait for).
template <class F>
auto run_beside_sleepers(boost::asio::io_context& io, F&& f) {
  auto future = boost::asio::co_spawn(io, f(), boost::asio::use_future);
  testkit::run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

// An address deleted and added again gets its chains at once, whatever its old identity chain
// was doing when the device went (its first poll queued, running, or asleep until the next):
// the new identity poll is queued by the registration itself, and the old job, when it runs,
// carries nothing on.
TEST(DeviceLifecycle, AnAddressRegisteredAgainStartsAfreshWhateverItsOldChainWasDoing) {
  enum class Old { Queued, Running, Asleep };
  for (const Old old : {Old::Queued, Old::Running, Old::Asleep}) {
    SCOPED_TRACE(static_cast<int>(old));
    Env env;
    const auto identity = ChainKey::identity("10.0.0.5");
    const auto first = env.register_device(by_hand("10.0.0.5")).device_id;
    const auto first_poll = env.queue->jobs_of(QueueKind::SnmpPoll).at(0).id;
    if (old != Old::Queued) {
      ASSERT_EQ(env.chains->claim(identity, 0, first_poll), Claim::Owner);
    }
    if (old == Old::Asleep) env.chains->rearm(identity, 0, first_poll, std::chrono::hours(1));
    (void)run_beside_sleepers(env.io, [&] { return env.lifecycle->remove(first); });

    const auto second = run_beside_sleepers(env.io, [&] { return env.lifecycle->register_device(by_hand("10.0.0.5")); });
    ASSERT_TRUE(second.created);
    EXPECT_EQ(env.started(), (std::vector<std::string>{identity_job("10.0.0.5"), reachability_job(first),
                                                       identity_job("10.0.0.5"), reachability_job(second.device_id)}));
    EXPECT_TRUE(env.chains->identity_scheduled_ips()->contains("10.0.0.5"));
    EXPECT_FALSE(env.chains->sleeping_until(identity));
    // The old poll ends without taking the new chain over.
    EXPECT_EQ(env.chains->claim(identity, 0, first_poll), Claim::Duplicate);
    EXPECT_EQ(env.chains->claim(identity, 0, env.queue->jobs_of(QueueKind::SnmpPoll).at(1).id), Claim::Owner);
  }
}

// ---- start-up --------------------------------------------------------------------------------

// Start-up starts every chain of every stored device, each where it does not run yet (discovery
// may have reached the address first); polling chains of the stored generation for devices
// with a profile. A second walk, or the same generation started by the profile apply, starts
// nothing twice.
TEST(DeviceLifecycle, StartUpStartsEveryChainOfEveryDeviceOnceAndLeavesRunningChainsAlone) {
  Env env;
  const auto with_profile = env.stored("10.0.0.1", "generic");
  const auto without_profile = env.stored("10.0.0.2");
  const auto disabled = env.stored("10.0.0.3", "generic");
  run(env.io, [&] { return env.devices->set_enabled(disabled, false); });
  const auto found_first = env.stored("10.0.0.4", "generic");
  run(env.io, [&] {
    const auto identity = ChainKey::identity("10.0.0.4");
    return env.chains->start(identity, 0);
  });
  env.chains->poll_scheduled_devices()->insert(found_first);

  logging::Capture capture;
  EXPECT_EQ(run(env.io, [&] { return env.lifecycle->start_known_devices(); }), 4u);
  env.settle();
  EXPECT_THAT(env.started(),
              UnorderedElementsAre(identity_job("10.0.0.1"), identity_job("10.0.0.2"), identity_job("10.0.0.3"),
                                   identity_job("10.0.0.4"), reachability_job(with_profile),
                                   reachability_job(without_profile), reachability_job(disabled),
                                   reachability_job(found_first), polling_job("metric_poll", with_profile, 1),
                                   polling_job("service_check_poll", with_profile, 1),
                                   polling_job("metric_poll", disabled, 1),
                                   polling_job("service_check_poll", disabled, 1)));
  EXPECT_FALSE(env.chains->poll_scheduled_devices()->contains(without_profile));
  const auto done = capture.find("chains of known devices started");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("count"), "4");

  (void)run(env.io, [&] { return env.lifecycle->start_known_devices(); });
  run(env.io, [&] { return env.chains->start_polling(with_profile, 1, false); });
  env.settle();
  EXPECT_EQ(env.started().size(), 12u);
}

// A restarted fleet's devices start side by side, so their enqueues share the database's
// commits instead of each waiting for its own: with enqueues that take a round trip, several
// are under way at once, and every chain of every device still starts exactly once.
TEST(DeviceLifecycle, StartUpStartsTheDevicesSideBySide) {
  Env env;
  std::vector<Uuid> ids;
  for (int i = 1; i <= 40; ++i) ids.push_back(env.stored("10.0.1." + std::to_string(i), "generic"));
  env.queue->wait_a_turn_in_enqueue();

  EXPECT_EQ(run(env.io, [&] { return env.lifecycle->start_known_devices(); }), ids.size());
  env.settle();
  EXPECT_GT(env.queue->most_in_flight(), 1);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    expected.push_back(identity_job("10.0.1." + std::to_string(i + 1)));
    expected.push_back(reachability_job(ids[i]));
    expected.push_back(polling_job("metric_poll", ids[i], 1));
    expected.push_back(polling_job("service_check_poll", ids[i], 1));
  }
  EXPECT_THAT(env.started(), ::testing::UnorderedElementsAreArray(expected));
}

// A profile just stored replaces the running polling chains with its generation; a failed
// enqueue of any chain is retried by the chains in its kind's words; a device without a
// profile gets its identity and reachability chains only.
TEST(DeviceLifecycle, AProfileJustAppliedReplacesTheChainsAndFailedStartsAreRetried) {
  Env env;
  const auto id = env.stored("10.0.0.9", "generic");
  run(env.io, [&] { return env.chains->start_polling(id, 1, false); });
  const auto applied = run(env.io, [&] { return env.devices->apply_profile(id, "special", "v1"); });
  ASSERT_EQ(applied.generation, 2);
  for (const auto kind : {QueueKind::SnmpPoll, QueueKind::ReachabilityPoll, QueueKind::MetricPoll})
    env.queue->fail_next(kind, 1);
  logging::Capture capture;
  run(env.io, [&] { return env.lifecycle->start_chains(id, "10.0.0.9", true, applied); });
  env.settle();

  EXPECT_THAT(env.started(), UnorderedElementsAre(polling_job("metric_poll", id, 1), polling_job("service_check_poll", id, 1),
                                                  identity_job("10.0.0.9"), reachability_job(id),
                                                  polling_job("metric_poll", id, 2), polling_job("service_check_poll", id, 2)));
  EXPECT_TRUE(env.chains->live(ChainKey::metric(id), 2));
  EXPECT_TRUE(env.chains->identity_scheduled_ips()->contains("10.0.0.9"));
  EXPECT_TRUE(env.chains->reachability_scheduled_devices()->contains(id));
  EXPECT_EQ(capture.find("failed to enqueue the next identity poll \xE2\x80\x94 retrying").size(), 1u);
  EXPECT_EQ(capture.find("could not enqueue the next run of a device's chain; retrying").size(), 1u);
  EXPECT_EQ(capture.find("failed to enqueue the first metric poll of a chain \xE2\x80\x94 will retry").size(), 1u);

  const auto bare = env.stored("10.0.0.10");
  const auto before = env.started().size();
  run(env.io, [&] { return env.lifecycle->start_chains(bare, "10.0.0.10", false); });
  env.settle();
  EXPECT_EQ(env.started().size() - before, 2u);  // identity and reachability only
}

}  // namespace device_lifecycle_test
}  // namespace corvantis::lifecycle
