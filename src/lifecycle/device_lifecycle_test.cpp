#include "lifecycle/device_lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "alerting/condition_state.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "lifecycle/test_support.hpp"
#include "migration/test_support.hpp"

namespace corvantis::lifecycle {
namespace device_lifecycle_test {

using db::testing::run;
using testing::active_alert;
using devices::ApplyProfileOutcome;
using Kind = devices::ApplyProfileOutcome::Kind;

struct Start {
  Uuid id{};
  std::string ip;
  std::optional<ApplyProfileOutcome> applied;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Forget {
  Uuid id{};
  std::optional<std::string> ip;
  friend bool operator==(const Forget&, const Forget&) = default;
};

// A lifecycle over the real device and metric stores on one SQLite file, its chain starts and
// forgets recorded. Without the secret key the store refuses every credential.
struct Env {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "lifecycle.db");
  std::shared_ptr<devices::SqlMetricStore> metrics = devices::SqlMetricStore::create(database);
  std::shared_ptr<devices::SqlDeviceStore> devices;
  std::shared_ptr<alerting::AlertStateStore> alert_state = std::make_shared<alerting::AlertStateStore>();
  std::vector<Start> starts;
  std::vector<Forget> forgets;
  std::shared_ptr<DeviceLifecycle> lifecycle;

  explicit Env(bool with_key = true) {
    devices::SqlDeviceStore store(database, metrics, nullptr);
    devices = std::make_shared<devices::SqlDeviceStore>(
        with_key ? std::move(store).with_secret_key(secret::testing::key(3)) : std::move(store));
    DeviceLifecycleParts parts;
    parts.devices = devices;
    parts.metrics = metrics;
    parts.alert_state = alert_state;
    parts.chains.start = [this](Uuid id, std::string ip, std::optional<ApplyProfileOutcome> applied) {
      starts.push_back({id, std::move(ip), applied});
    };
    parts.chains.forget = [this](Uuid id, const std::optional<std::string>& ip) { forgets.push_back({id, ip}); };
    lifecycle = std::make_shared<DeviceLifecycle>(std::move(parts));
  }

  RegisteredDevice register_device(NewDevice device) {
    return run(io, [&] { return lifecycle->register_device(std::move(device)); });
  }
  std::optional<devices::Device> get(Uuid id) {
    return run(io, [&] { return devices->get(id); });
  }
};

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
  EXPECT_EQ(env.starts, (std::vector<Start>{{answers[0].device_id, "10.0.0.5", std::nullopt}}));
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
    ASSERT_TRUE(env.starts.empty()) << "registering an address alone starts nothing";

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
    if (c.created || c.applied) {
      EXPECT_EQ(env.starts, (std::vector<Start>{{registered.device_id, "10.0.0.7", registered.applied}}));
    } else {
      EXPECT_TRUE(env.starts.empty());
    }
  }
}

// A step after the registration that fails (here the credentials: no secret key to seal them)
// is thrown, and the created device's chains start all the same: a repeated call finds the
// address registered, stores nothing and starts nothing.
TEST(DeviceLifecycle, StartsTheChainsOfACreatedDeviceAlsoWhenALaterStepFails) {
  Env env(/*with_key=*/false);
  NewDevice device = by_hand("10.0.0.8");
  device.snmp_auth = SnmpCommunity{};
  device.profile = ProfileChoice{"edge", "v1"};
  EXPECT_THROW(env.register_device(device), Error);
  ASSERT_EQ(env.starts.size(), 1u);
  EXPECT_EQ(env.starts[0].ip, "10.0.0.8");
  EXPECT_FALSE(env.starts[0].applied) << "the profile step never ran";

  const auto again = env.register_device(device);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.device_id, env.starts[0].id);
  EXPECT_EQ(env.starts.size(), 1u);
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
  EXPECT_EQ(env.forgets, (std::vector<Forget>{{gone, "10.0.0.2"}}));

  EXPECT_EQ(run(env.io, [&] { return env.lifecycle->remove(gone); }), std::nullopt);
  EXPECT_EQ(env.forgets.back(), (Forget{gone, std::nullopt}));
  EXPECT_TRUE(env.get(kept));
}

}  // namespace device_lifecycle_test
}  // namespace corvantis::lifecycle
