// Topology and group alerts through the running process: topology rules saved over the API
// queue one recompute per device, whose reports become edges with their upstream end; an
// operator's override fixes a direction until the rule is saved again; an alert of a device
// downstream of an alerting device is suppressed at activation and released (announced) by the
// sweep once the group rule is disabled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/uuid/string_generator.hpp>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "json/value.hpp"
#include "devices/metric_store.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::agent {
namespace topology_test {

using ::testing::HasSubstr;
using testing::RunningAgent;

TEST(TopologyBinary, RulesEdgesOverridesAndGroupSuppression) {
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + db_path.string() + "\"\n"
                             "[poll_intervals]\ngroup_alert_sweep_secs = 1\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-topology-"), {config});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };

  // Notifications of alerts on "edge" devices go to one e-mail channel; the dispatch queue is
  // paused, so every notification the fan-out hands over stays as a job.
  ASSERT_EQ(status_of(ask("POST", "/api/profiles", R"({"profile":{"name":"edge"},"match":{"expression":"false"}})")),
            "HTTP/1.1 204 No Content");
  ASSERT_EQ(status_of(ask("PUT", "/api/queues/notification_dispatch/paused", R"({"paused":true})")),
            "HTTP/1.1 204 No Content");
  // The devices below are added by hand, which starts their reachability chains; this test
  // takes them down itself, so those checks wait in their queue.
  ASSERT_EQ(status_of(ask("PUT", "/api/queues/reachability_poll/paused", R"({"paused":true})")),
            "HTTP/1.1 204 No Content");
  const std::string me = member(body_of(ask("GET", "/api/auth/me")), "id");
  ASSERT_EQ(status_of(ask("POST", "/api/notifications/channels",
                          R"({"kind":"email","target":"noc@example.net","enabled":true})")),
            "HTTP/1.1 200 OK");
  ASSERT_EQ(status_of(ask("POST", "/api/notifications/rules",
                          R"({"name":"edge","enabled":true,"min_level":"Info","notify_on_activate":true,)"
                          R"("notify_on_clear":true,"recipients":[")" + me + R"("],"profiles":["edge"]})")),
            "HTTP/1.1 200 OK");

  // Two devices that name each other: the core (rank 1) and an access switch (rank 2).
  auto create = [&](const std::string& ip, const std::string& name, const std::string& peer,
                    const std::string& profile) {
    const auto view = body_of(ask("POST", "/api/devices",
                                  R"({"ip":")" + ip + R"(","metrics":{"sysName":")" + name + R"(","peer":")" + peer +
                                      R"("})" + profile + "}"));
    return member(view, "id");
  };
  const std::string core = create("10.0.0.1", "core", "access", "");
  const std::string access = create("10.0.0.2", "access", "core", R"(,"profile":"edge")");
  ASSERT_EQ(core.size(), 36u);
  ASSERT_EQ(access.size(), 36u);

  // Refusals, in step order.
  const struct {
    std::string body;
    std::string answer;
  } refusals[] = {
      {R"({"name":"  ","enabled":true,"my_key_expression":"("})", "name must not be empty"},
      {R"({"name":"x","enabled":true,"my_key_expression":"("})", "my_key_expression: "},
      {R"({"name":"x","enabled":true,"my_key_expression":"1","rank_expression":"("})", "rank_expression: "},
  };
  for (const auto& r : refusals) {
    const auto answer = ask("POST", "/api/topology/rules", r.body);
    EXPECT_EQ(status_of(answer), "HTTP/1.1 400 Bad Request") << r.body;
    EXPECT_THAT(body_of(answer), ::testing::StartsWith(r.answer));
  }

  const std::string rule_body =
      R"({"name":" links ","enabled":true,"my_key_expression":"metrics.sysName",)"
      R"("claimed_neighbors_expression":"[metrics.peer]",)"
      R"("rank_expression":"if metrics.sysName == \"core\" { 1 } else { 2 }","watched_metrics":[]})";
  const auto saved = ask("POST", "/api/topology/rules", rule_body);
  ASSERT_EQ(status_of(saved), "HTTP/1.1 200 OK") << saved;
  const std::string rule_id = member(body_of(saved), "id");
  EXPECT_THAT(body_of(saved), HasSubstr(R"(","name":"links","enabled":true,"my_key_expression":"metrics.sysName",)"
                                        R"("claimed_neighbors_expression":"[metrics.peer]",)"));
  EXPECT_THAT(body_of(saved), HasSubstr(R"("watched_metrics":[]})"));
  EXPECT_EQ(body_of(ask("GET", "/api/topology/rules/" + rule_id)), body_of(saved));

  // The recompute jobs of both devices make one confirmed edge whose upstream is the core.
  std::string edges;
  for (int i = 0; i < 200; ++i) {
    edges = body_of(ask("GET", "/api/topology/rules/links/edges"));
    if (edges.find("\"confirmed\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(edges, HasSubstr(R"(,"confirmed":true,"upstream_device_id":")" + core +
                               R"(","direction_overridden":false}],"total":1})"))
      << edges << agent.err();
  EXPECT_THAT(body_of(ask("GET", "/api/topology/rules/links/edges?search=%2010.0.0.2%20&status=confirmed")),
              HasSubstr(R"("total":1)"));
  EXPECT_EQ(body_of(ask("GET", "/api/topology/rules/links/edges?status=unconfirmed")), R"({"items":[],"total":0})");
  EXPECT_EQ(body_of(ask("GET", "/api/topology/rules/nope/edges")), R"({"items":[],"total":0})");
  EXPECT_EQ(body_of(ask("GET", "/api/topology/rules/links/neighbors/" + access)),
            R"([{"neighbor_device_id":")" + core + R"(","confirmed":true,"upstream_device_id":")" + core +
                R"(","direction_overridden":false}])");

  // An override turns the edge around until the rule is saved again.
  const std::string pair = "/api/topology/rules/links/hierarchy/" + access + "/" + core;
  EXPECT_EQ(body_of(ask("PUT", pair, R"({"upstream_device_id":"00000000-0000-4000-8000-000000000009"})")),
            "upstream_device_id must be one of the two devices in the edge");
  EXPECT_EQ(status_of(ask("PUT", pair, R"({"upstream_device_id":")" + access + "\"}")), "HTTP/1.1 204 No Content");
  EXPECT_THAT(body_of(ask("GET", "/api/topology/rules/links/edges")),
              HasSubstr(R"("upstream_device_id":")" + access + R"(","direction_overridden":true})"));
  ASSERT_EQ(status_of(ask("POST", "/api/topology/rules", R"({"id":")" + rule_id + "\"," + rule_body.substr(1))),
            "HTTP/1.1 200 OK");
  for (int i = 0; i < 200; ++i) {
    edges = body_of(ask("GET", "/api/topology/rules/links/edges"));
    if (edges.find(R"("upstream_device_id":")" + core) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(edges, HasSubstr(R"(","direction_overridden":false})")) << edges;

  // Group alerts: the core's outage explains the access switch's.
  const auto group = ask("POST", "/api/group-alerts/rules",
                         R"({"name":" uplink ","enabled":true,"cause_expression":"name == \"system.device_down\"",)"
                         R"("effect_expression":" true "})");
  ASSERT_EQ(status_of(group), "HTTP/1.1 200 OK") << group;
  EXPECT_THAT(body_of(group), HasSubstr(R"(","name":"uplink","enabled":true,"cause_expression":"name == \"system.device_down\"","effect_expression":" true "})"));
  EXPECT_EQ(body_of(ask("POST", "/api/group-alerts/rules",
                        R"({"name":"x","enabled":true,"cause_expression":"(","effect_expression":"("})"))
                .rfind("cause_expression: ", 0),
            0u);
  const std::string group_id = member(body_of(group), "id");

  boost::asio::io_context io;
  const auto down = [&](const std::string& device) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      devices::SqlDeviceStore store(database, devices::SqlMetricStore::create(database), {});
      const auto id = boost::uuids::string_generator()(device);
      co_await store.record_reachability(id, false, true, 100.0);
      queue::SqlQueueStore queue(database);
      json::Object payload;
      payload.emplace("device_id", json::Value(device));
      co_await queue.enqueue(QueueKind::AlertEval, json::Value(std::move(payload)), std::nullopt);
    });
  };
  const auto alert_of = [&](const std::string& device) {
    std::string body;
    for (int i = 0; i < 200; ++i) {
      body = body_of(ask("GET", "/api/alerts?state=active&device_id=" + device));
      if (body.find("\"id\":\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return body;
  };
  down(core);
  const std::string cause = member(alert_of(core), "id");
  ASSERT_EQ(cause.size(), 36u);
  down(access);
  // The activation is written first, then correlated: wait for the cause to be recorded.
  std::string effect;
  for (int i = 0; i < 100; ++i) {
    effect = alert_of(access);
    if (effect.find(R"("suppressed_by_alert_id":")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(effect, HasSubstr(R"("suppressed_by_alert_id":")" + cause + "\"")) << effect << agent.out();
  EXPECT_THAT(agent.out(), HasSubstr("reactive group correlation: activation suppressed by an upstream cause"));
  // The dispatch jobs waiting in the paused queue, by their keys.
  const auto notifications = [&] {
    return db::testing::run(io, [&]() -> db::awaitable<std::vector<std::string>> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      auto rows = co_await database.query(
          "SELECT dedupe_key FROM jobs WHERE queue_type = 'notification_dispatch' ORDER BY id");
      std::vector<std::string> keys;
      for (const auto& r : rows) keys.push_back(r.get<std::string>(std::size_t{0}));
      co_return keys;
    });
  };
  const std::string effect_id = member(effect, "id");
  ASSERT_EQ(effect_id.size(), 36u);
  // The core has no profile, and the access switch's activation is held while suppressed.
  EXPECT_EQ(notifications(), std::vector<std::string>{});

  // Disabling the rule: the next sweep tick releases the alert.
  ASSERT_EQ(status_of(ask("POST", "/api/group-alerts/rules",
                          R"({"id":")" + group_id +
                              R"(","name":"uplink","enabled":false,"cause_expression":"true","effect_expression":"true"})")),
            "HTTP/1.1 200 OK");
  std::string released;
  for (int i = 0; i < 100; ++i) {
    released = alert_of(access);
    if (released.find(R"("suppressed_by_alert_id":null)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(released, HasSubstr(R"("suppressed_by_alert_id":null)")) << agent.out();
  EXPECT_THAT(agent.out(), HasSubstr("group-alert sweep: tick complete"));
  // The release announces the held activation through the same fan-out, with the device's
  // profile, so the rule scoped to "edge" hears of it, once.
  std::vector<std::string> keys;
  for (int i = 0; i < 100 && keys.empty(); ++i) {
    keys = notifications();
    if (keys.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(keys.size(), 1u) << agent.out();
  EXPECT_THAT(keys[0], ::testing::StartsWith("notify:" + effect_id + ":"));
  EXPECT_THAT(keys[0], ::testing::EndsWith(":activated"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(notifications(), keys) << "later sweep ticks announce nothing again";

  // Deletes answer 204, also for unknown ids; a deleted device takes its topology along.
  EXPECT_EQ(status_of(ask("DELETE", "/api/group-alerts/rules/" + group_id)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(ask("GET", "/api/group-alerts/rules/" + group_id)), "no such group-alert rule");
  EXPECT_EQ(status_of(ask("DELETE", "/api/devices/" + access)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(ask("GET", "/api/topology/rules/links/edges")), R"({"items":[],"total":0})");
  EXPECT_EQ(status_of(ask("DELETE", "/api/topology/rules/" + rule_id)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(ask("GET", "/api/topology/rules/" + rule_id)), "no such topology rule");
  EXPECT_EQ(body_of(ask("GET", "/api/topology/rules")), "[]");
}

// Three switches of the simulator found by discovery: their polled LLDP neighbour tables make
// the edges, confirmed where both ends name each other, with the lower tier upstream. sw-dist
// names sw-core on two ports, and sw-access names a phone that is no device.
TEST(TopologyBinary, EdgesFromPolledLldpNeighbourTables) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPSIM_LLDP_PORT", port);
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  const std::string config = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                             "kind = \"sqlite\"\nfile_path = \"" + db_path.string() + "\"\n";
  // The discovery configuration's community is sealed at rest, which needs the key.
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-lldp-"),
                     {config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };

  ASSERT_EQ(status_of(ask("POST", "/api/profiles",
                          R"({"profile":{"name":"switch"},"match":{"expression":"true"},"metrics":{"poll":{)"
                          R"("sysName":{"oid":"1.3.6.1.2.1.1.5.0","schedule":{"interval_secs":2}},)"
                          R"("tier":{"oid":"1.3.6.1.4.1.8072.9999.1.0","schedule":{"interval_secs":2}},)"
                          R"("lldp":{"oid":"1.0.8802.1.1.2.1.4.1.1","columns":{"sysname":"9"},"schedule":{"interval_secs":2}}}}})")),
            "HTTP/1.1 204 No Content");
  // No watched metrics: the names the expressions read trigger the recompute.
  ASSERT_EQ(status_of(ask("POST", "/api/topology/rules",
                          R"({"name":"lldp","enabled":true,"my_key_expression":"metrics.sysName",)"
                          R"("claimed_neighbors_expression":"let s = []; for r in metrics.lldp { s.push(r.sysname); } s",)"
                          R"("rank_expression":"metrics.tier"})")),
            "HTTP/1.1 200 OK");
  std::string subnets;
  for (const char* host : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
    if (!subnets.empty()) subnets += ",";
    subnets += std::string(R"({"ip":")") + host + R"(","mask":"255.255.255.255","port":)" + port +
               R"(,"snmp_timeout_ms":500,"snmp_retries":1,"credentials":[{"kind":"community","version":"v2c","community":"lldp"}]})";
  }
  ASSERT_EQ(status_of(ask("POST", "/api/discovery-configs",
                          R"({"name":"switches","enabled":false,"schedule":{"interval_secs":3600},"subnets":[)" + subnets + "]}")),
            "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(ask("POST", "/api/discovery-configs/switches/run")), R"({"enqueued":3})");

  // Each edge by its two addresses: confirmed, and the address of its upstream end.
  using Edge = std::pair<bool, std::string>;
  const auto edges = [&] {
    std::map<std::string, Edge> out;
    const auto answer = json::parse(body_of(ask("GET", "/api/topology/rules/lldp/edges")));
    if (!answer || !answer->find("items")) return out;
    for (const auto& item : *answer->find("items")->as_array()) {
      std::map<std::string, std::string> ip_of;
      for (const char* end : {"device_a", "device_b"}) {
        const auto* ip = item.find(std::string(end) + "_ip");
        ip_of[*item.find(end)->as_string()] = ip && ip->as_string() ? *ip->as_string() : "?";
      }
      const auto* upstream = item.find("upstream_device_id");
      const std::string a = ip_of.begin()->second, b = std::next(ip_of.begin())->second;
      out[std::min(a, b) + "-" + std::max(a, b)] =
          Edge{*item.find("confirmed")->as_bool(), upstream && upstream->as_string() ? ip_of[*upstream->as_string()] : "-"};
    }
    return out;
  };
  const std::map<std::string, Edge> expected = {
      {"127.0.0.21-127.0.0.22", {true, "127.0.0.21"}},
      {"127.0.0.22-127.0.0.23", {true, "127.0.0.22"}},
      {"127.0.0.21-127.0.0.23", {false, "127.0.0.21"}},
  };
  EXPECT_TRUE(agent.wait_until([&] { return edges() == expected; }, std::chrono::seconds(60)))
      << body_of(ask("GET", "/api/topology/rules/lldp/edges")) << agent.err();

  // sw-dist's two links to sw-core are one neighbour; no recompute failed over them.
  const auto devices = json::parse(body_of(ask("GET", "/api/devices?search=127.0.0.22")));
  ASSERT_TRUE(devices && devices->find("items") && devices->find("items")->as_array()->size() == 1u);
  const std::string dist = *devices->find("items")->as_array()->at(0).find("id")->as_string();
  const auto neighbours = json::parse(body_of(ask("GET", "/api/topology/rules/lldp/neighbors/" + dist)));
  ASSERT_TRUE(neighbours && neighbours->as_array());
  EXPECT_EQ(neighbours->as_array()->size(), 2u);
  boost::asio::io_context io;
  const auto failed = db::testing::run(io, [&]() -> db::awaitable<std::int64_t> {
    auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
    auto row = co_await database.query_one(
        "SELECT COUNT(*) FROM jobs WHERE queue_type = 'topology_recompute' AND last_error IS NOT NULL");
    co_return row.get<std::int64_t>(std::size_t{0});
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace topology_test
}  // namespace corvantis::agent
