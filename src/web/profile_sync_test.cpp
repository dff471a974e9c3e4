// POST /api/profiles/:name/sync-devices through the route table, on real stores: the devices
// that carry the profile lose their overrides of its metrics and keep every other override.
#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "http/answers.hpp"
#include "migration/test_support.hpp"
#include "profiles/store.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace profile_sync_test {

using http::Status;
using http::Verb;
using testing::call;
using testing::details_text;
using testing::object_text;

// Seeds four devices in a fresh SQLite file, then posts a sync for three profile names in turn
// through the router. The checks on the overrides come after all three calls, so they show the
// combined effect: a later sync must not remove what an earlier one rightly left.
TEST(ProfileSync, RemovesTheProfilesMetricOverridesOfItsDevicesOnly) {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  std::shared_ptr<devices::SqlDeviceStore> devices;
  std::map<std::string, devices::Uuid> ids;
  AppState state;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await migration::testing::connect_migrated_sqlite(dir.path / "sync.db");
    devices = std::make_shared<devices::SqlDeviceStore>(database, devices::SqlMetricStore::create(database), nullptr);
    auto profiles = profiles::SqlProfileStore::create(database);
    profiles::ProfileFile edge;
    edge.profile.name = "edge";
    edge.match.expression = "true";
    // These two metric names decide which overrides a sync of "edge" removes. "other" is
    // deliberately absent from the profile, so an override of it has to survive.
    edge.metrics.poll.emplace("cpu", profiles::MetricSpec{std::string("1.3.6.1.4.1.2021.11.9.0")});
    edge.metrics.poll.emplace("mem", profiles::MetricSpec{std::string("1.3.6.1.4.1.2021.4.6.0")});
    co_await profiles->save(edge);
    state.profiles = profiles;
    state.devices = devices;

    // (address, profile carried, overrides)
    const std::vector<std::tuple<std::string, std::string, std::vector<std::pair<std::string, bool>>>> seeded = {
        {"10.0.0.1", "edge", {{"cpu", false}, {"other", false}}},
        {"10.0.0.2", "edge", {{"mem", true}}},
        {"10.0.0.3", "core", {{"cpu", false}}},
        {"10.0.0.4", "ghost", {{"cpu", false}}},
    };
    for (const auto& [ip, profile, overrides] : seeded) {
      const auto id = (co_await devices->register_ip(ip)).device_id;
      ids[ip] = id;
      // Among the names applied here just "edge" is saved in the profile store; "core" and "ghost"
      // exist solely as names that devices carry.
      co_await devices->apply_profile(id, profile, "v1");
      for (const auto& [name, enabled] : overrides) co_await devices->set_metric_enabled(id, name, enabled);
    }
  });
  const http::Router router = api_router(state, testing::open_gates());
  // Reads the settings afresh on each call. The address must be one of the seeded ones, because
  // ids[ip] would insert a default id for an unknown address instead of failing.
  auto overrides_of = [&](const std::string& ip) {
    return db::testing::run(io, [&]() -> db::awaitable<devices::MetricSettings> {
      co_return co_await devices->metric_settings(ids[ip]);
    });
  };

  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {"edge", R"({"devices_synced":2})"},
      // Devices still carrying a profile that is no longer stored are counted; nothing goes.
      {"ghost", R"({"devices_synced":1})"},
      {"nobody", R"({"devices_synced":0})"},
  };
  for (const auto& c : cases) {
    const auto answer = call(io, router, Verb::post, "/api/profiles/" + c.name + "/sync-devices");
    EXPECT_EQ(answer.status(), Status::ok) << c.name;
    EXPECT_EQ(answer.body(), c.answer) << c.name;
    EXPECT_EQ(answer.header("content-type"), http::kApplicationJson) << c.name;
    // The journal object is the profile name from the path, and the details repeat the answer
    // body, also when no device was synced.
    EXPECT_EQ(object_text(answer), c.name);
    EXPECT_EQ(details_text(answer), c.answer);
  }
  // Of the two overrides "cpu" goes, because "edge" defines it, and "other" stays.
  EXPECT_EQ(overrides_of("10.0.0.1"), (devices::MetricSettings{{"other", false}}));
  // The override of "mem" was set to enabled, so this shows that removal depends on the metric's
  // name and not on the override's value.
  EXPECT_TRUE(overrides_of("10.0.0.2").empty());
  EXPECT_EQ(overrides_of("10.0.0.3"), (devices::MetricSettings{{"cpu", false}}));
  // The device was counted in the "ghost" answer, yet keeps its override: without a stored profile
  // there are no metric names to remove.
  EXPECT_EQ(overrides_of("10.0.0.4"), (devices::MetricSettings{{"cpu", false}}));
}

}  // namespace profile_sync_test
}  // namespace corvantis::web
