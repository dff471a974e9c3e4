/*
 * Tests the join of devices with metrics and overrides against in-memory stores. Each fake answers
 * from what the test put into it and logs the id lists of its bulk lookup, so a test can check the
 * joined result as well as the number and content of the calls. Store methods the join does not
 * need throw, which makes an unexpected call fail the test.
 */
#include "devices/listing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "devices/test_support.hpp"

namespace corvantis::devices {
namespace listing_test {

using testing::random_id;
using testing::run;

// Being noreturn, it lets a stub with a return type end without a return statement. The stubs that
// call it contain no co_await or co_return, so they are plain functions and throw at the call
// itself, not when the result is awaited.
[[noreturn]] void unused() { throw Error("not used by the listing"); }

// Stores that answer the two listing calls from maps and record what they were asked.
struct FakeDevices final : DeviceStore {
  // Handed out as a copy in this order, which the joined list has to keep.
  std::vector<Device> all;
  std::map<Uuid, MetricSettings> settings;
  std::vector<std::vector<Uuid>> settings_calls;
  awaitable<std::vector<Device>> list_all() override { co_return all; }
  awaitable<std::map<Uuid, MetricSettings>> metric_settings_many(std::vector<Uuid> ids) override {
    // Logged before the lookup, so ids without settings show up in the log too.
    settings_calls.push_back(ids);
    std::map<Uuid, MetricSettings> out;
    // The contains check keeps operator[] from adding empty entries to the fake. Devices without
    // settings are left out of the answer, which the join treats as having no overrides.
    for (auto id : ids)
      if (settings.contains(id)) out[id] = settings[id];
    co_return out;
  }
  awaitable<Registration> register_ip(std::string) override { unused(); }
  awaitable<ApplyProfileOutcome> apply_profile(Uuid, std::string, std::string) override { unused(); }
  awaitable<std::optional<std::int64_t>> poll_generation(Uuid) override { unused(); }
  awaitable<void> set_snmp_credentials(Uuid, SnmpCredentials) override { unused(); }
  awaitable<void> set_ssh_credentials(Uuid, SshCredentials) override { unused(); }
  awaitable<void> pin_ssh_host_key(Uuid, std::string) override { unused(); }
  awaitable<void> record_reachability(Uuid, bool, bool, double) override { unused(); }
  awaitable<std::vector<RemovedDevice>> delete_dead_devices(TimePoint) override { unused(); }
  awaitable<void> set_enabled(Uuid, bool) override { unused(); }
  awaitable<void> set_enabled_all(bool) override { unused(); }
  awaitable<std::uint64_t> set_enabled_many(std::vector<Uuid>, bool) override { unused(); }
  awaitable<MetricSettings> metric_settings(Uuid) override { unused(); }
  awaitable<void> set_metric_enabled(Uuid, std::string, bool) override { unused(); }
  awaitable<void> clear_metric_setting(Uuid, std::string) override { unused(); }
  awaitable<void> delete_metric_settings(Uuid, std::vector<std::string>) override { unused(); }
  awaitable<void> delete_metric_settings_many(std::vector<Uuid>, std::vector<std::string>) override { unused(); }
  awaitable<void> prune_metric_settings(Uuid, std::vector<std::string>) override { unused(); }
  awaitable<void> remove(Uuid) override { unused(); }
  awaitable<std::optional<Device>> get(Uuid) override { unused(); }
  awaitable<std::optional<Uuid>> get_by_ip(std::string) override { unused(); }
  awaitable<DevicePage> list(DeviceListQuery) override { unused(); }
  awaitable<std::vector<Uuid>> device_ids_with_profile(std::string) override { unused(); }
  awaitable<std::vector<std::string>> list_addresses() override { unused(); }
};

// Answers current_many from a map, or fails on request after logging the call.
struct FakeMetrics final : MetricStore {
  std::map<Uuid, std::vector<MetricView>> current_rows;
  std::vector<std::vector<Uuid>> calls;
  bool fail = false;
  awaitable<std::map<Uuid, std::vector<MetricView>>> current_many(std::vector<Uuid> ids) override {
    calls.push_back(ids);
    // Thrown inside a coroutine, so the error reaches the join where it awaits the metrics, before
    // it asks for overrides.
    if (fail) throw Error("metrics down");
    std::map<Uuid, std::vector<MetricView>> out;
    // Rows are copied out, so the join can move from its answer without draining the fake, and a
    // later call in the same test gets them again.
    for (auto id : ids)
      if (current_rows.contains(id)) out[id] = current_rows[id];
    co_return out;
  }
  // The base class's record_poll_with goes through this method, so it ends in the same error.
  awaitable<void> record_poll(Uuid, OutcomeMap) override { unused(); }
  awaitable<void> retain_metrics(Uuid, std::vector<std::string>) override { unused(); }
  awaitable<std::uint64_t> prune_history(std::string, TimePoint, bool, bool) override { unused(); }
  awaitable<HistoryPage> history(Uuid, std::string, std::int64_t, std::int64_t, std::optional<TimePoint>,
                                 std::optional<TimePoint>) override {
    unused();
  }
  awaitable<std::map<std::string, MetricValue>> current_values(Uuid) override { unused(); }
  awaitable<std::vector<MetricView>> current(Uuid) override { unused(); }
  awaitable<void> delete_device(Uuid) override { unused(); }
  // The base class builds current_values_of_all on this method, so a read of all values throws
  // here as well.
  awaitable<std::vector<NamedValue>> current_values_by_name(std::string) override { unused(); }
};

// The address is the same for each device; the join matches by id alone.
Device device(Uuid id) {
  Device d;
  d.id = id;
  d.facts.ip = "10.0.0.1";
  return d;
}

// Only the name is set, since that is the key an override is looked up by.
MetricView metric(std::string name) {
  MetricView m;
  m.name = std::move(name);
  return m;
}

TEST(DeviceListing, JoinsMetricsAndOverridesWithOneCallEach) {
  boost::asio::io_context io;
  FakeDevices devices;
  FakeMetrics metrics;
  const Uuid a = random_id(), b = random_id(), quiet = random_id();
  // The device without rows sits in the middle, so the checks below show that it keeps its place
  // and does not shift the rows of b.
  devices.all = {device(a), device(quiet), device(b)};
  metrics.current_rows[a] = {metric("on"), metric("off"), metric("plain")};
  metrics.current_rows[b] = {metric("x")};
  // An override for a metric without a current row is not reported.
  devices.settings[a] = {{"on", true}, {"off", false}, {"ghost", true}};
  auto listed = run(io, [&] { return list_devices_with_metrics(devices, metrics); });
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].first.id, a);
  EXPECT_EQ(listed[1].first.id, quiet);
  EXPECT_TRUE(listed[1].second.empty());
  ASSERT_EQ(listed[0].second.size(), 3u);
  EXPECT_EQ(listed[0].second[0].enabled_override, std::optional<bool>(true));
  EXPECT_EQ(listed[0].second[1].enabled_override, std::optional<bool>(false));
  // No override must stay distinct from an override of false, as the metric before it has.
  EXPECT_EQ(listed[0].second[2].enabled_override, std::nullopt);
  EXPECT_EQ(listed[2].second.size(), 1u);
  // One logged list holding all three ids shows a single bulk call in inventory order, not one
  // call per device.
  EXPECT_EQ(metrics.calls, (std::vector<std::vector<Uuid>>{{a, quiet, b}}));
  EXPECT_EQ(devices.settings_calls, (std::vector<std::vector<Uuid>>{{a, quiet, b}}));

  // Empty lists still make both calls; a device given twice gets its metrics once.
  metrics.calls.clear();
  devices.settings_calls.clear();
  EXPECT_TRUE(run(io, [&] { return attach_device_metrics({}, devices, metrics); }).empty());
  EXPECT_EQ(metrics.calls.size(), 1u);
  EXPECT_EQ(devices.settings_calls.size(), 1u);
  // Both positions ask for b, but the answer is a map with one entry for it. The first pair takes
  // that entry with its one row and the second finds nothing, giving sizes 1 and 0.
  auto twice = run(io, [&] { return attach_device_metrics({device(b), device(b)}, devices, metrics); });
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].second.size(), 1u);
  EXPECT_TRUE(twice[1].second.empty());
}

// Pins the order of the two reads: the error must leave the join, and the empty settings log shows
// that the override read was not reached.
TEST(DeviceListing, AFailingMetricReadStopsBeforeTheOverrides) {
  boost::asio::io_context io;
  FakeDevices devices;
  FakeMetrics metrics;
  metrics.fail = true;
  EXPECT_THROW(run(io, [&] { return attach_device_metrics({device(random_id())}, devices, metrics); }), Error);
  EXPECT_TRUE(devices.settings_calls.empty());
}

}  // namespace listing_test
}  // namespace corvantis::devices
