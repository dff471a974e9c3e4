// The device lifecycle as start-up wires it, in process over SQLite stores: a registered
// device gets its chains' marks and jobs, and removing it forgets every mark the process keeps
// of it and nothing of another device.
#include <gtest/gtest.h>

#include "agent/tasks.hpp"
#include "db/test_support.hpp"
#include "lifecycle/test_support.hpp"
#include "migration/test_support.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::agent {
namespace lifecycle_test {

using db::testing::run;
using lifecycle::testing::active_alert;
using devices::Uuid;
using chains::ChainKey;

struct Wiring {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "agent.db");
  bootstrap::Config config = bootstrap::Config::defaults();
  Stores stores;
  SharedRuntime runtime;
  SharedClients clients;
  TaskGroup tasks{io.get_executor()};
  std::stop_source stop;
  std::optional<BackgroundContext> background;
  lifecycle::DeviceLifecycleHandle lifecycle;

  Wiring() {
    stores.queue = std::make_shared<queue::SqlQueueStore>(database);
    auto metrics = devices::SqlMetricStore::create(database);
    stores.metrics = metrics;
    stores.devices = std::make_shared<devices::SqlDeviceStore>(database, metrics, nullptr);
    runtime.chains = chains::DeviceChains::create(stores.queue, io.get_executor());
    background.emplace(BackgroundContext{config, stores, runtime, clients, tasks, stop.get_token(), nullptr});
    lifecycle = device_lifecycle(*background, known_device_context(*background));
  }
  ~Wiring() {
    stop.request_stop();
    runtime.chains->shutdown();
    run(io, [&] { return tasks.join(); });
    run(io, [&] { return runtime.chains->join(); });
  }

  Uuid register_device(const std::string& ip) {
    const auto id = run(io, [&] {
      lifecycle::NewDevice device;
      device.ip = ip;
      return lifecycle->register_device(std::move(device));
    }).device_id;
    run(io, [&] { return tasks.join(); });  // the chains start in the background
    run(io, [&] { return runtime.chains->join(); });
    return id;
  }
  std::size_t jobs(std::string_view kind, const std::string& dedupe_key) {
    return run(io, [&]() -> db::awaitable<std::size_t> {
      db::Statement s("SELECT COUNT(*) FROM jobs WHERE queue_type = ? AND COALESCE(dedupe_key, payload) LIKE ?");
      s.bind(std::string(kind)).bind("%" + dedupe_key + "%");
      const auto row = co_await database.query_one(std::move(s));
      co_return static_cast<std::size_t>(row.get<std::int64_t>(std::size_t{0}));
    });
  }
};

// A device added by hand starts its identity and reachability chains (marks and first jobs).
TEST(DeviceLifecycleWiring, RegisteringStartsTheIdentityAndReachabilityChains) {
  Wiring w;
  const Uuid id = w.register_device("10.0.0.9");
  EXPECT_TRUE(w.runtime.chains->identity_scheduled_ips()->contains("10.0.0.9"));
  EXPECT_TRUE(w.runtime.chains->reachability_scheduled_devices()->contains(id));
  EXPECT_FALSE(w.runtime.chains->poll_scheduled_devices()->contains(id)) << "no profile: nothing to poll";
  EXPECT_EQ(w.jobs("snmp_poll", "10.0.0.9"), 1u);
  EXPECT_EQ(w.jobs("reachability_poll", json::format_uuid(id)), 1u);
}

// Every mark the process keeps of a device goes with it; another device keeps all of its own.
TEST(DeviceLifecycleWiring, RemoveForgetsEveryMarkOfTheDeviceAndNoOther) {
  Wiring w;
  const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const auto now = std::chrono::steady_clock::now();
  struct Mark {
    std::string name;
    std::function<void(Uuid, const std::string&)> set;
    std::function<bool(Uuid, const std::string&)> held;
  };
  SharedRuntime& r = w.runtime;
  const Mark marks[] = {
      {"alert condition", [&](Uuid id, const std::string& ip) { r.alert_state->restore(active_alert(id, ip)); },
       [&](Uuid id, const std::string&) { return !r.alert_state->active_for_device(id).empty(); }},
      {"identity mark", [&](Uuid, const std::string& ip) { r.chains->identity_scheduled_ips()->insert(ip); },
       [&](Uuid, const std::string& ip) { return r.chains->identity_scheduled_ips()->contains(ip); }},
      {"reachability mark", [&](Uuid id, const std::string&) { r.chains->reachability_scheduled_devices()->insert(id); },
       [&](Uuid id, const std::string&) { return r.chains->reachability_scheduled_devices()->contains(id); }},
      {"reachability live chain", [&](Uuid id, const std::string&) { (void)r.chains->claim(ChainKey::reachability(id), 0, 7); },
       [&](Uuid id, const std::string&) { return r.chains->live(ChainKey::reachability(id), 0); }},
      {"polling mark", [&](Uuid id, const std::string&) { r.chains->poll_scheduled_devices()->insert(id); },
       [&](Uuid id, const std::string&) { return r.chains->poll_scheduled_devices()->contains(id); }},
      {"metric live chain", [&](Uuid id, const std::string&) { (void)r.chains->claim(ChainKey::metric(id), 1, 7); },
       [&](Uuid id, const std::string&) { return r.chains->live(ChainKey::metric(id), 1); }},
      {"metric schedule memory", [&](Uuid id, const std::string&) { r.metric_schedule->stamp(id, "cpu", now, today); },
       [&](Uuid id, const std::string&) { return r.metric_schedule->get(id, "cpu").has_value(); }},
      {"service-check schedule memory", [&](Uuid id, const std::string&) { r.service_checks->record_run(id, {now, today}); },
       [&](Uuid id, const std::string&) { return r.service_checks->last_run(id).has_value(); }},
      {"service-check live chain", [&](Uuid id, const std::string&) { (void)r.chains->claim(ChainKey::service_check(id), 1, 7); },
       [&](Uuid id, const std::string&) { return r.chains->live(ChainKey::service_check(id), 1); }},
  };
  const Uuid gone = w.register_device("10.0.0.1");
  const Uuid kept = w.register_device("10.0.0.2");
  for (const auto& m : marks) {
    m.set(gone, "10.0.0.1");
    m.set(kept, "10.0.0.2");
  }

  EXPECT_EQ(run(w.io, [&] { return w.lifecycle->remove(gone); }), std::optional<std::string>("10.0.0.1"));

  for (const auto& m : marks) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(m.held(gone, "10.0.0.1"));
    EXPECT_TRUE(m.held(kept, "10.0.0.2"));
  }
}

}  // namespace lifecycle_test
}  // namespace corvantis::agent
