// The device lifecycle as start-up wires it, in process over SQLite stores: a registered
// device gets its chains' marks and jobs, and removing it forgets every mark the process keeps
// of it and nothing of another device. Then through the running binary and a real snmpd: an
// address deleted and added again is identified, given its profile and polled at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/running_agent.hpp"
#include "agent/tasks.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "lifecycle/test_support.hpp"
#include "migration/test_support.hpp"
#include "queue/sql_store.hpp"
#include "testkit/services.hpp"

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
    lifecycle = device_lifecycle(*background);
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
      {"metric schedule memory", [&](Uuid id, const std::string&) { r.chains->metric_schedule()->stamp(id, "cpu", now, today); },
       [&](Uuid id, const std::string&) { return r.chains->metric_schedule()->get(id, "cpu").has_value(); }},
      {"pruned generation", [&](Uuid id, const std::string&) { r.chains->pruned_generations()->record(id, 1); },
       [&](Uuid id, const std::string&) { return r.chains->pruned_generations()->holds(id, 1); }},
      {"service-check schedule memory",
       [&](Uuid id, const std::string&) { r.chains->service_check_schedule()->record_run(id, {now, today}); },
       [&](Uuid id, const std::string&) { return r.chains->service_check_schedule()->last_run(id).has_value(); }},
      {"identity live chain", [&](Uuid, const std::string&) {},
       [&](Uuid, const std::string& ip) { return r.chains->live(ChainKey::identity(ip), 0); }},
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

// ---- through the running binary ---------------------------------------------------------------

// The first column of each row of the query on the agent's SQLite file (NULL as "-").
std::vector<std::string> column(const std::string& file, const std::string& sql) {
  boost::asio::io_context io;
  return db::testing::run(io, [&]() -> db::awaitable<std::vector<std::string>> {
    auto db = co_await db::connect("sqlite:" + file, db::testing::quiet(1));
    auto result = co_await db.query(sql);
    std::vector<std::string> out;
    for (const auto& r : result) out.push_back(r.is_null(0) ? "-" : r.get<std::string>(std::size_t{0}));
    co_return out;
  });
}

// Deleting a device and adding its address again is how operators change its credentials: the
// new device is identified, gets its profile and is polled within seconds, not when the deleted
// device's identity schedule (an hour here) comes round. Each case on its own address of the
// test snmpd: the same credentials; credentials that did not answer replaced by ones that do; a
// profile added meanwhile that the address now matches first; and a device deleted while its
// identity poll (held up by a credential that times out) was running, added again once that
// poll has ended: the old poll neither registers the address again nor keeps the new one
// waiting.
TEST(DeviceLifecycleBinary, AnAddressDeletedAndAddedAgainIsIdentifiedProfiledAndPolledAtOnce) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", snmpd);
  const std::string port = snmpd.substr(snmpd.rfind(':') + 1);
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string config = sqlite_storage(file) + "[poll_intervals]\nidentity_secs = 3600\nprofiles_reload_secs = 1\n";
  const testing::AgentOptions options{config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
  testing::RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-readd-"), options);
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };

  const std::string uptime = R"("metrics":{"poll":{"uptime":{"oid":"1.3.6.1.2.1.1.3.0","schedule":{"interval_secs":2}}}})";
  ASSERT_EQ(status_code(ask("POST", "/api/profiles", R"({"profile":{"name":"lab","priority":10},"match":{"expression":"true"},)" +
                                                         uptime + "}")),
            204);
  // 127.0.0.5 has no credentials of its own: its subnet's are tried, a silent one first.
  ASSERT_EQ(status_code(ask("POST", "/api/discovery-configs",
                            R"({"name":"slow","enabled":false,"schedule":{"interval_secs":3600},"subnets":[{"ip":"127.0.0.5","mask":"255.255.255.255","port":)" +
                                port +
                                R"(,"snmp_timeout_ms":3000,"snmp_retries":0,"credentials":[{"kind":"community","version":"v2c","community":"nobody"},)"
                                R"({"kind":"community","version":"v2c","community":"public"}]}]})")),
            204);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the profile set holds "lab"

  const auto auth = [&](const std::string& community) {
    return R"(,"snmp_port":)" + port + R"(,"snmp_auth":{"kind":"community","version":"v2c","community":")" + community + R"("})";
  };
  const auto profile_of = [&](const std::string& ip) {
    return column(file, "SELECT COALESCE(profile, '-') FROM devices WHERE ip = '" + ip + "'");
  };
  const auto identity_job = [&](const std::string& ip) {
    return column(file, "SELECT state FROM jobs WHERE queue_type = 'snmp_poll' AND dedupe_key = '" + ip + "'");
  };
  // The profile of the address's device once its uptime has been read without an error.
  const auto polled = [&](const std::string& ip) {
    return column(file, "SELECT COALESCE(d.profile, '-') FROM devices d JOIN device_metrics m ON m.device_id = d.device_id "
                        "WHERE d.ip = '" + ip + "' AND m.name = 'uptime' AND m.error IS NULL AND m.value IS NOT NULL");
  };

  struct Case {
    std::string name;
    std::string ip;
    std::string first_auth;   // the creation body's credentials, "" for none
    std::string second_auth;
    std::string profile;      // what the second device gets
    bool in_flight;           // deleted while its first identity poll runs
  };
  const std::vector<Case> cases{
      {"same credentials", "127.0.0.2", auth("public"), auth("public"), "lab", false},
      {"new credentials", "127.0.0.3", auth("nobody"), auth("public"), "lab", false},
      {"new profile", "127.0.0.4", auth("public"), auth("public"), "lab-2", false},
      {"deleted while its poll is in flight", "127.0.0.5", "", "", "lab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = ask("POST", "/api/devices", R"({"ip":")" + c.ip + R"(")" + c.first_auth + "}");
    ASSERT_EQ(status_code(first), 200) << first;
    const std::string first_id = member(body_of(first), "id");
    if (c.in_flight) {
      ASSERT_TRUE(agent.wait_until([&] { return identity_job(c.ip) == std::vector<std::string>{"in_progress"}; }))
          << agent.out();
    } else {
      // Identity done: the address matched "lab".
      ASSERT_TRUE(agent.wait_until([&] { return profile_of(c.ip) == std::vector<std::string>{"lab"}; }))
          << agent.out();
    }
    ASSERT_EQ(status_code(ask("DELETE", "/api/devices/" + first_id)), 204);
    if (c.in_flight) {
      ASSERT_TRUE(agent.wait_until([&] { return identity_job(c.ip).empty(); })) << "the old poll ended";
      EXPECT_TRUE(profile_of(c.ip).empty()) << "the old poll registered the deleted address again";
    }
    if (c.profile == "lab-2") {
      ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                                R"({"profile":{"name":"lab-2","priority":20},"match":{"expression":"facts.ip == \")" + c.ip +
                                    R"(\""},)" + uptime + "}")),
                204);
      std::this_thread::sleep_for(std::chrono::seconds(3));  // the profile set holds "lab-2"
    }

    const auto second = ask("POST", "/api/devices", R"({"ip":")" + c.ip + R"(")" + c.second_auth + "}");
    ASSERT_EQ(status_code(second), 200) << second;
    EXPECT_THAT(body_of(second), ::testing::HasSubstr(R"("created":true)"));
    EXPECT_NE(member(body_of(second), "id"), first_id);
    EXPECT_TRUE(agent.wait_until([&] { return polled(c.ip) == std::vector<std::string>{c.profile}; },
                                 std::chrono::seconds(20)))
        << ::testing::PrintToString(profile_of(c.ip)) << agent.out();
    EXPECT_EQ(profile_of(c.ip).size(), 1u);
  }
}

}  // namespace lifecycle_test
}  // namespace corvantis::agent
