#include "discovery/jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/metric_value.hpp"
#include "discovery/test_support.hpp"
#include "json/write.hpp"
#include "lifecycle/device_lifecycle.hpp"
#include "logging/capture.hpp"
#include "profiles/fingerprint.hpp"
#include "queue/payloads.hpp"
#include "testkit/run_until.hpp"

namespace corvantis::discovery {
namespace jobs_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::InstantClock;
using testing::ListedConfigs;
using testing::run;
using testing::ScriptedQueue;
using testing::Stores;

queue::Job job_of(json::Value payload, std::int32_t attempts = 1) {
  queue::Job job;
  job.payload = std::move(payload);
  job.attempts = attempts;
  job.max_attempts = 5;
  return job;
}

json::Value parse(std::string_view text) { return *json::parse(text); }

// Answers echo requests from the listed addresses only.
struct FakePinger final : ping::Pinger {
  std::set<std::string> answering;
  std::vector<std::string> pinged;
  boost::asio::awaitable<ping::PingOutcome> ping(std::string ip, std::chrono::milliseconds,
                                                 std::uint32_t) override {
    pinged.push_back(ip);
    ping::PingOutcome o;
    o.reachable = answering.contains(ip);
    o.loss_pct = o.reachable ? 0.0 : 100.0;
    co_return o;
  }
};

// An agent per address that answers only the community it is given; records every request.
struct FakeSnmp final : snmp::SnmpClient {
  std::map<std::string, std::string> community_of;  // "ip:port" -> the community it answers
  std::map<std::string, snmp::SnmpValue> values;     // OID -> value
  std::map<std::string, std::vector<std::pair<std::string, snmp::SnmpValue>>> subtrees;
  std::vector<std::string> requests;  // "get ip:port community oid", "get_many ...", "walk ..."

  static std::string who(const SnmpTarget& t) {
    const auto* c = std::get_if<SnmpCommunity>(&t.auth);
    return t.addr + ":" + std::to_string(t.port) + " " + (c ? c->community : "v3");
  }
  bool answers(const SnmpTarget& t) const {
    const auto* c = std::get_if<SnmpCommunity>(&t.auth);
    const auto it = community_of.find(t.addr + ":" + std::to_string(t.port));
    return c && it != community_of.end() && it->second == c->community;
  }
  boost::asio::awaitable<snmp::SnmpValue> get(SnmpTarget t, std::string oid) override {
    requests.push_back("get " + who(t) + " " + oid);
    if (!answers(t)) throw snmp::SnmpError("request timed out");
    co_return snmp::SnmpValue(snmp::SnmpValue::Oid{"1.3.6.1.4.1.8072.3.2.10"});
  }
  boost::asio::awaitable<std::vector<std::pair<std::string, snmp::SnmpValue>>> walk(SnmpTarget t,
                                                                                  std::string root) override {
    requests.push_back("walk " + who(t) + " " + root);
    if (!answers(t)) throw snmp::SnmpError("request timed out");
    std::vector<std::pair<std::string, snmp::SnmpValue>> out;
    for (const auto& [prefix, rows] : subtrees)
      if (prefix.starts_with(root) || root.starts_with(prefix))
        for (const auto& r : rows)
          if (r.first.starts_with(root + ".")) out.push_back(r);
    co_return out;
  }
  boost::asio::awaitable<std::vector<snmp::SnmpOutcome>> get_many(SnmpTarget t, std::vector<std::string> oids) override {
    std::string joined;
    for (const auto& o : oids) joined += " " + o;
    requests.push_back("get_many " + who(t) + joined);
    std::vector<snmp::SnmpOutcome> out;
    for (const auto& o : oids) {
      if (!answers(t)) out.push_back(std::unexpected(std::string("request timed out")));
      else if (auto it = values.find(o); it != values.end()) out.push_back(it->second);
      else out.push_back(std::unexpected(std::string("noSuchObject: this OID is not present in the device's MIB view")));
    }
    co_return out;
  }
};

config_store::DiscoveryConfig lab_config(std::vector<config_store::SubnetSpec> subnets) {
  config_store::DiscoveryConfig c;
  c.name = "lab";
  c.subnets = std::move(subnets);
  return c;
}

config_store::SubnetSpec subnet(std::string ip, std::string mask, bool dead = false) {
  config_store::SubnetSpec s;
  s.ip = std::move(ip);
  s.mask = std::move(mask);
  s.create_dead_devices = dead;
  return s;
}

// ---- discovery -------------------------------------------------------------------------------

struct DiscoveryFixture {
  boost::asio::io_context io;
  Stores stores{io};
  std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
  std::shared_ptr<ListedConfigs> configs = std::make_shared<ListedConfigs>();
  std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
  DiscoveryContext context;
  DiscoveryFixture() {
    use(stores.queue);
    context.configs = configs;
    context.pinger = pinger;
    context.settings = config_store::SqlSettingsStore::create(stores.database, nullptr);
  }
  ~DiscoveryFixture() {
    context.chains->shutdown();
    run(io, [&] { return context.chains->join(); });
  }
  void use(std::shared_ptr<queue::QueueStore> queue) {
    context.queue = queue;
    context.chains = testing::chains_on(io, queue, clock);
  }
  void discover(const std::string& ip) {
    run(io, [&] { return run_discovery_job(context, job_of(parse(R"({"ip":")" + ip + R"("})"))); });
    run(io, [&] { return context.chains->join(); });
  }
  bool marked(const std::string& ip) const { return context.chains->identity_scheduled_ips()->contains(ip); }
};

TEST(DiscoveryJob, PingsOnlyWhereDeadDevicesAreNotWantedAndStartsOneChainPerAddress) {
  DiscoveryFixture f;
  f.configs->configs = {lab_config({subnet("10.0.0.0", "255.255.255.0"), subnet("10.0.0.0", "255.255.0.0", true),
                                    subnet("10.1.0.0", "255.255.255.0", true)})};
  f.pinger->answering = {"10.0.0.1"};
  logging::Capture capture;

  struct Case {
    std::string ip;
    bool pinged;
    bool chain;
  };
  const std::vector<Case> cases = {
      {"10.0.0.2", true, false},   // first matching subnet wants a ping answer; none came
      {"10.0.0.1", true, true},    // answered
      {"10.0.0.1", false, false},  // already has its chain
      {"10.1.0.9", false, true},   // create_dead_devices: no ping
      {"172.16.0.1", false, true}, // in no subnet: no ping
      {"not-an-ip", false, true},  // still reaches the chain, for that text
  };
  for (const auto& c : cases) {
    f.pinger->pinged.clear();
    const auto before = f.stores.jobs("snmp_poll").size();
    f.discover(c.ip);
    EXPECT_EQ(f.pinger->pinged.size(), c.pinged ? 1u : 0u) << c.ip;
    EXPECT_EQ(f.stores.jobs("snmp_poll").size() - before, c.chain ? 1u : 0u) << c.ip;
  }
  EXPECT_THAT(f.stores.jobs("snmp_poll")[0], R"(10.0.0.1 {"ip":"10.0.0.1","recurring":true})");
  EXPECT_FALSE(f.marked("10.0.0.2"));  // pinged again next time
  const auto skipped = capture.find(
      "discovery: candidate did not answer ping \xE2\x80\x94 skipping, not creating a device (create_dead_devices=false)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].target, kHandlersTarget);
  EXPECT_EQ(skipped[0].field("ip"), "10.0.0.2");

  EXPECT_THROW(run(f.io, [&] { return run_discovery_job(f.context, job_of(parse(R"({"address":"x"})"))); }), Error);
}

// The start never fails the job: a failed enqueue is logged and offered again, and so is one
// that a live one-shot of the address absorbs, until it lands; the address is marked meanwhile.
TEST(DiscoveryJob, AFailedOrAbsorbedStartIsOfferedAgainUntilItLands) {
  DiscoveryFixture f;
  auto queue = std::make_shared<ScriptedQueue>();
  f.use(queue);
  queue->fail_first = {{QueueKind::SnmpPoll, 2}};
  queue->absorb = 1;
  logging::Capture capture;
  f.discover("10.0.0.7");
  EXPECT_EQ(queue->enqueues.load(), 4);
  // The absorbed offer and the one that landed.
  ASSERT_EQ(queue->landed.size(), 2u);
  EXPECT_EQ(queue->landed[1].second, R"({"ip":"10.0.0.7","recurring":true})");
  const auto retried = capture.find("failed to enqueue the next identity poll \xE2\x80\x94 retrying");
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_EQ(retried[0].field("ip"), "10.0.0.7");
  // 1 s and 2 s after the failures, 1 s after the absorption.
  EXPECT_THAT(f.clock->sleeps, ElementsAre(std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(1)));
  EXPECT_TRUE(f.marked("10.0.0.7"));
  // Another discovery of the address starts nothing.
  f.discover("10.0.0.7");
  EXPECT_EQ(queue->enqueues.load(), 4);
}

// ---- identity poll ---------------------------------------------------------------------------

struct IdentityFixture {
  boost::asio::io_context io;
  Stores stores{io};
  std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
  std::shared_ptr<ListedConfigs> configs = std::make_shared<ListedConfigs>();
  std::shared_ptr<FakeSnmp> snmp = std::make_shared<FakeSnmp>();
  SnmpPollContext context;
  IdentityFixture() {
    context.queue = stores.queue;
    context.snmp = snmp;
    context.devices = stores.devices;
    context.configs = configs;
    context.settings = config_store::SqlSettingsStore::create(stores.database, nullptr);
    context.cipher = stores.cipher;
    use(stores.queue);
  }
  ~IdentityFixture() {
    context.chains->shutdown();
    run(io, [&] { return context.chains->join(); });
  }
  void use(std::shared_ptr<queue::QueueStore> queue) {
    context.queue = queue;
    context.chains = testing::chains_on(io, queue, clock);
  }
  // Runs the job; a chain it re-arms sleeps on (see `settle`).
  void poll(const std::string& payload, std::int32_t attempts = 1, std::int64_t job_id = 0) {
    auto job = job_of(parse(payload), attempts);
    job.id = job_id;
    testing::run_task(io, [&] { return run_snmp_poll_job(context, job); });
  }
  void identity_secs(std::uint64_t secs) {
    testing::run_task(io, [&]() -> boost::asio::awaitable<void> {
      config_store::PollIntervalsConfig intervals;
      intervals.identity_secs = secs;
      co_await context.settings->set_poll_intervals(intervals);
    });
  }
  bool marked(const std::string& ip) const { return context.chains->identity_scheduled_ips()->contains(ip); }
  // The dedup payloads written, opened, oldest first.
  std::vector<queue::DedupPayload> dedups() {
    std::vector<queue::DedupPayload> out;
    auto rows = testing::run_task(io, [&]() -> db::awaitable<std::vector<std::string>> {
      auto r = co_await stores.database.query("SELECT payload FROM jobs WHERE queue_type = 'dedup' ORDER BY id");
      std::vector<std::string> texts;
      for (const auto& row : r) texts.push_back(row.get<db::Json>(std::size_t{0}).text);
      co_return texts;
    });
    for (const auto& text : rows)
      out.push_back(*queue::read_payload<queue::DedupPayload>(parse(text), stores.cipher.get()));
    return out;
  }
};

SnmpAuth community(std::string c) { return SnmpCommunity{SnmpVersion::V2c, std::move(c)}; }

TEST(IdentityPoll, TriesCredentialsInOrderThenGathersScalarsTablesAndLabels) {
  IdentityFixture f;
  auto s = subnet("10.0.0.0", "255.255.255.0");
  s.port = 1161;
  s.snmp_timeout_ms = 300;
  s.snmp_retries = 0;
  s.credentials = {community("wrong"), SnmpV3Credentials{"ops", {}, {}}, community("right"), community("later")};
  s.oids = {{"sysName", std::string("1.3.6.1.2.1.1.5.0")},
            {"missing", config_store::DiscoveryOidDetailed{"1.3.6.1.2.1.1.99.0", std::nullopt}},
            {"ifTable", config_store::DiscoveryOidDetailed{"1.3.6.1.2.1.2.2.1", std::map<std::string, std::string>{{"descr", "2"}}}},
            {"site", std::string("1.3.6.1.2.1.1.6.0")}};
  s.labels = {{"site", "rack 3"}};
  f.configs->configs = {lab_config({s})};
  f.snmp->community_of["10.0.0.5:1161"] = "right";
  f.snmp->values["1.3.6.1.2.1.1.5.0"] = snmp::SnmpValue(snmp::SnmpValue::Text{"core-1"});
  f.snmp->values["1.3.6.1.2.1.1.6.0"] = snmp::SnmpValue(snmp::SnmpValue::Text{"from the agent"});
  f.snmp->subtrees["1.3.6.1.2.1.2.2.1.2"] = {{"1.3.6.1.2.1.2.2.1.2.1", snmp::SnmpValue(snmp::SnmpValue::Text{"lo"})},
                                             {"1.3.6.1.2.1.2.2.1.2.2", snmp::SnmpValue(snmp::SnmpValue::Text{"eth0"})}};
  logging::Capture capture;

  f.poll(R"({"ip":"10.0.0.5","recurring":false})");
  EXPECT_THAT(f.snmp->requests,
              ElementsAre("get 10.0.0.5:1161 wrong 1.3.6.1.2.1.1.2.0", "get 10.0.0.5:1161 v3 1.3.6.1.2.1.1.2.0",
                          "get 10.0.0.5:1161 right 1.3.6.1.2.1.1.2.0",
                          // scalars in name order in one request, then the table
                          "get_many 10.0.0.5:1161 right 1.3.6.1.2.1.1.99.0 1.3.6.1.2.1.1.6.0 1.3.6.1.2.1.1.5.0",
                          "walk 10.0.0.5:1161 right 1.3.6.1.2.1.2.2.1.2"));
  const auto dedups = f.dedups();
  ASSERT_EQ(dedups.size(), 1u);
  const auto& d = dedups[0];
  EXPECT_EQ(d.ip, "10.0.0.5");
  EXPECT_EQ(d.facts.ip, "10.0.0.5");
  ASSERT_TRUE(d.snmp_credentials);
  EXPECT_EQ(d.snmp_credentials->auth, community("right"));
  EXPECT_EQ(d.snmp_credentials->port, 1161);
  ASSERT_TRUE(d.extra);
  std::map<std::string, std::string> extra;
  for (const auto& [k, v] : *d.extra) extra[k] = json::write(v);
  EXPECT_EQ(extra["sysName"], R"({"Ok":"core-1"})");
  EXPECT_EQ(extra["site"], R"({"Ok":"rack 3"})");  // the label replaces the OID's value
  EXPECT_EQ(extra["missing"], R"({"Err":"noSuchObject: this OID is not present in the device's MIB view"})");
  EXPECT_THAT(extra["ifTable"], HasSubstr("eth0"));
  const auto warned = capture.find("subnet enrichment OID fetch failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("field"), "missing");
  EXPECT_EQ(warned[0].field("ip"), "10.0.0.5");
}

TEST(IdentityPoll, KnownDevicesUseStoredCredentialsAndSkipEnrichmentUnlessManual) {
  IdentityFixture f;
  auto s = subnet("10.0.0.0", "255.255.255.0");
  s.credentials = {community("right")};
  s.oids = {{"sysName", std::string("1.3.6.1.2.1.1.5.0")}};
  s.port = 1161;
  f.configs->configs = {lab_config({s})};
  f.snmp->community_of["10.0.0.5:2161"] = "stored";
  f.snmp->values["1.3.6.1.2.1.1.5.0"] = snmp::SnmpValue(snmp::SnmpValue::Text{"core-1"});
  const auto id = run(f.io, [&] { return f.stores.devices->register_ip("10.0.0.5"); }).device_id;
  run(f.io, [&] { return f.stores.devices->set_snmp_credentials(id, SnmpCredentials{community("stored"), 2161}); });

  f.poll(R"({"ip":"10.0.0.5","recurring":false})");
  EXPECT_TRUE(f.snmp->requests.empty());
  f.poll(R"({"ip":"10.0.0.5","recurring":false,"manual":true})");
  EXPECT_THAT(f.snmp->requests, ElementsAre("get_many 10.0.0.5:2161 stored 1.3.6.1.2.1.1.5.0"));
  // An address in no subnet and no device: an empty enrichment, no request.
  f.poll(R"({"ip":"192.0.2.1","recurring":false})");
  EXPECT_EQ(f.snmp->requests.size(), 1u);

  const auto d = f.dedups();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_FALSE(d[0].extra);
  EXPECT_FALSE(d[0].snmp_credentials);
  ASSERT_TRUE(d[1].extra);
  EXPECT_EQ(json::write(d[1].extra->at("sysName")), R"({"Ok":"core-1"})");
  ASSERT_TRUE(d[2].extra);
  EXPECT_TRUE(d[2].extra->empty());
  EXPECT_FALSE(d[2].snmp_credentials);
}

TEST(IdentityPoll, NoAnsweringCredentialFallsBackToPublicOnTheStandardPort) {
  IdentityFixture f;
  auto s = subnet("10.0.0.0", "255.255.255.0");
  s.port = 1161;
  s.credentials = {community("a"), community("b")};
  s.oids = {{"sysName", std::string("1.3.6.1.2.1.1.5.0")}};
  f.configs->configs = {lab_config({s})};
  f.poll(R"({"ip":"10.0.0.9","recurring":false})");
  EXPECT_THAT(f.snmp->requests, ElementsAre("get 10.0.0.9:1161 a 1.3.6.1.2.1.1.2.0", "get 10.0.0.9:1161 b 1.3.6.1.2.1.1.2.0",
                                            "get_many 10.0.0.9:161 public 1.3.6.1.2.1.1.5.0"));
  const auto d = f.dedups();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(d[0].snmp_credentials);
  EXPECT_EQ(json::write(d[0].extra->at("sysName")), R"({"Err":"request timed out"})");
}

// A recurring run re-arms the address's chain: it sleeps identity_secs plus at most a tenth
// as one timer entry, and another run of the chain meanwhile (a copy left by an earlier process
// life) identifies but does not re-arm a second time.
TEST(IdentityChain, ReArmsOnceAndSleepsTheIdentityInterval) {
  IdentityFixture f;
  const auto chain = chains::ChainKey::identity("10.0.0.5");
  const auto before = std::chrono::steady_clock::now();
  f.poll(R"({"ip":"10.0.0.5","recurring":true})", 1, 7);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(f.dedups().size(), 1u);
  const auto wakes = f.context.chains->sleeping_until(chain);
  ASSERT_TRUE(wakes.has_value());
  EXPECT_GE(*wakes, before + std::chrono::seconds(300));
  EXPECT_LE(*wakes, after + std::chrono::seconds(330));
  EXPECT_TRUE(f.marked("10.0.0.5"));

  f.poll(R"({"ip":"10.0.0.5","recurring":true})", 1, 8);
  EXPECT_EQ(f.dedups().size(), 2u);
  EXPECT_EQ(f.context.chains->sleeping_until(chain), wakes);
  // Neither does an operator's run, nor a one-shot re-check of the address.
  f.context.chains->forget(chain);
  f.poll(R"({"ip":"10.0.0.5","recurring":false})", 1, 9);
  f.poll(R"({"ip":"10.0.0.5","recurring":true,"manual":true})", 1, 10);
  EXPECT_FALSE(f.context.chains->live(chain, 0));
}

// When the chain wakes, its next poll is offered at once; a live job of the address that
// absorbs the offer (the run that re-armed, still being finished) makes it offer again, and a
// failing queue is retried and logged, never given up, until the poll lands.
TEST(IdentityChain, TheNextPollIsOfferedUntilItLands) {
  IdentityFixture f;
  auto queue = std::make_shared<ScriptedQueue>();
  f.use(queue);
  f.identity_secs(0);
  logging::Capture capture;
  // The run's dedup takes the first absorption; the chain's offer fails twice, is absorbed
  // once, and lands.
  queue->absorb = 2;
  queue->fail_first = {{QueueKind::SnmpPoll, 2}};
  f.poll(R"({"ip":"10.0.0.5","recurring":true})");
  EXPECT_EQ(queue->seen[0].first, QueueKind::Dedup);
  // Landed: the dedup, the absorbed offer and the last one.
  testkit::run_until(f.io, [&] { return queue->landed.size() == 3; });
  ASSERT_EQ(queue->seen.size(), 5u);
  for (std::size_t k = 1; k < 5; ++k) {
    EXPECT_EQ(queue->seen[k].first, QueueKind::SnmpPoll);
    EXPECT_EQ(queue->seen[k].second, R"({"ip":"10.0.0.5","recurring":true})");
  }
  EXPECT_EQ(capture.find("failed to enqueue the next identity poll \xE2\x80\x94 retrying").size(), 2u);
  EXPECT_TRUE(capture.find("identity chain stopped: its next poll could not be enqueued").empty());
  // Its retries wait at most the chain's interval (here none: a second).
  EXPECT_THAT(f.clock->sleeps, ElementsAre(std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)));
  EXPECT_TRUE(f.marked("10.0.0.5"));
  EXPECT_FALSE(f.context.chains->sleeping_until(chains::ChainKey::identity("10.0.0.5")));
}

TEST(IdentityChain, AChainWhoseJobFailsForGoodFreesItsAddress) {
  IdentityFixture f;
  auto queue = std::make_shared<ScriptedQueue>();
  f.use(queue);
  // The chain's first job is #1.
  testing::run_task(f.io, [&] {
    const auto chain = chains::ChainKey::identity("10.0.0.5");
    return f.context.chains->start(chain, 0);
  });
  ASSERT_EQ(queue->landed.size(), 1u);
  EXPECT_TRUE(f.marked("10.0.0.5"));

  // A run that fails: the mark stays while the queue will retry, and goes with the last try.
  queue->failing = true;
  EXPECT_THROW(f.poll(R"({"ip":"10.0.0.5","recurring":true})", 4, 1), Error);
  EXPECT_TRUE(f.marked("10.0.0.5"));
  // A failing job that is not the chain's leaves it alone.
  EXPECT_THROW(f.poll(R"({"ip":"10.0.0.5","recurring":true})", 5, 99), Error);
  EXPECT_TRUE(f.marked("10.0.0.5"));
  EXPECT_THROW(f.poll(R"({"ip":"10.0.0.5","recurring":true})", 5, 1), Error);
  EXPECT_FALSE(f.marked("10.0.0.5"));
  EXPECT_FALSE(f.context.chains->live(chains::ChainKey::identity("10.0.0.5"), 0));
}

// The address's device was deleted while a run of its identity chain waited in the queue: the
// run hands nothing on to `dedup` (which would register the address again) and ends the chain,
// and the manual and one-shot runs of the address are not affected. Started again (the address
// added anew), the chain runs as before.
TEST(IdentityChain, ARunOfAChainForgottenWithItsDeviceRegistersNothingAndEnds) {
  IdentityFixture f;
  auto queue = std::make_shared<ScriptedQueue>();
  f.use(queue);
  const auto chain = chains::ChainKey::identity("10.0.0.5");
  testing::run_task(f.io, [&] { return f.context.chains->start(chain, 0); });
  ASSERT_EQ(queue->landed.size(), 1u);  // job #1
  f.context.chains->forget_device(boost::uuids::uuid{}, std::string("10.0.0.5"));

  f.poll(R"({"ip":"10.0.0.5","recurring":true})", 1, 1);
  EXPECT_EQ(queue->landed.size(), 1u) << "no dedup, no next poll";
  EXPECT_FALSE(f.context.chains->live(chain, 0));
  EXPECT_FALSE(f.marked("10.0.0.5"));
  f.poll(R"({"ip":"10.0.0.5","recurring":false})", 1, 2);
  EXPECT_EQ(queue->landed.size(), 2u) << "a one-shot re-check still identifies";
  EXPECT_EQ(queue->landed.back().first, QueueKind::Dedup);

  testing::run_task(f.io, [&] { return f.context.chains->start(chain, 0); });
  ASSERT_EQ(queue->landed.size(), 3u);  // job #3
  f.poll(R"({"ip":"10.0.0.5","recurring":true})", 1, 3);
  EXPECT_EQ(queue->landed.size(), 4u);
  EXPECT_EQ(queue->landed.back().first, QueueKind::Dedup);
  EXPECT_TRUE(f.context.chains->sleeping_until(chain).has_value());
}

// ---- registration and profile selection ------------------------------------------------------

profiles::ProfileFile profile(std::string name, std::int32_t priority, std::string expression) {
  profiles::ProfileFile p;
  p.profile.name = std::move(name);
  p.profile.priority = priority;
  p.match.expression = std::move(expression);
  p.profile_version = profiles::profile_fingerprint(p);
  return p;
}

struct DedupFixture {
  boost::asio::io_context io;
  Stores stores{io};
  std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
  chains::DeviceChainsHandle chains = testing::chains_on(io, stores.queue, clock);
  DedupContext context;
  DedupFixture() {
    context.queue = stores.queue;
    context.devices = stores.devices;
    context.metrics = stores.metrics;
    context.profile_set = profiles::build_profile_set({});
    context.lifecycle = std::make_shared<lifecycle::DeviceLifecycle>(
        lifecycle::DeviceLifecycleParts{stores.devices, stores.metrics, nullptr, {}});
    context.cipher = stores.cipher;
    context.chains = chains;
  }
  void dedup(const queue::DedupPayload& p) {
    run(io, [&] { return run_dedup_job(context, job_of(queue::write_payload(p, stores.cipher.get()))); });
  }
};

queue::DedupPayload found(std::string ip, std::optional<std::map<std::string, json::Value>> extra = std::nullopt) {
  queue::DedupPayload p;
  p.ip = ip;
  p.facts.ip = ip;
  p.extra = std::move(extra);
  return p;
}

TEST(Dedup, RegistersRecordsStartsReachabilityOnceAndAppliesTheFirstMatchByPriority) {
  DedupFixture f;
  f.context.profile_set->replace({profile("generic", 10, "true"), profile("named", 20, R"(metrics.sysName == "core-1")"),
                                  profile("never", 30, "false")});
  logging::Capture capture;
  auto p = found("10.0.0.5", std::map<std::string, json::Value>{
                                 {"sysName", devices::metric_poll_outcome_to_json(MetricValue(std::string("core-1")))},
                                 {"sysDescr", devices::metric_poll_outcome_to_json(devices::PollFailure{"timeout"})}});
  p.snmp_credentials = SnmpCredentials{SnmpV3Credentials{"ops", SnmpV3AuthCreds{SnmpAuthProtocol::Sha1, "authpass123"}, {}}, 1161};
  f.dedup(p);

  const auto id = *run(f.io, [&] { return f.stores.devices->get_by_ip("10.0.0.5"); });
  const auto registered = capture.find("new device registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].field("device_id"), json::format_uuid(id));
  EXPECT_EQ(capture.find("identity/dedup cycle running").size(), 1u);
  const auto device = *run(f.io, [&] { return f.stores.devices->get(id); });
  EXPECT_EQ(device.snmp_credentials, p.snmp_credentials);
  const auto current = run(f.io, [&] { return f.stores.metrics->current(id); });
  ASSERT_EQ(current.size(), 2u);  // the failed enrichment is recorded as a failed poll

  const std::string ids = json::format_uuid(id);
  EXPECT_THAT(f.stores.jobs("reachability_poll"), ElementsAre(R"(- {"device_id":")" + ids + R"("})"));
  const auto named = f.context.profile_set->get("named");
  EXPECT_THAT(f.stores.jobs("profile_apply"),
              ElementsAre(ids + ":named:" + named->profile_version + R"( {"device_id":")" + ids +
                          R"(","profile_name":"named","profile_version":")" + named->profile_version + R"("})"));

  // Again, as a recurring run of a known device: matched on stored values, no new jobs.
  f.dedup(found("10.0.0.5"));
  EXPECT_EQ(f.stores.jobs("reachability_poll").size(), 1u);
  EXPECT_EQ(f.stores.jobs("profile_apply").size(), 1u);
  EXPECT_EQ(capture.find("new device registered").size(), 1u);
}

// A dedup queued before the address's device was deleted registers nothing; once the address
// is started again (added anew, found by discovery) its dedups register it as before.
TEST(Dedup, AnAddressWhoseDeviceWasDeletedIsNotRegisteredAgainUntilItIsStartedAgain) {
  DedupFixture f;
  f.context.profile_set->replace({profile("generic", 10, "true")});
  f.chains->forget_device(boost::uuids::uuid{}, std::string("10.0.0.5"));
  f.dedup(found("10.0.0.5"));
  EXPECT_FALSE(run(f.io, [&] { return f.stores.devices->get_by_ip("10.0.0.5"); }));
  EXPECT_TRUE(f.stores.jobs("profile_apply").empty());

  testing::run_task(f.io, [&] {
    const auto chain = chains::ChainKey::identity("10.0.0.5");
    return f.chains->start(chain, 0);
  });
  f.dedup(found("10.0.0.5"));
  EXPECT_TRUE(run(f.io, [&] { return f.stores.devices->get_by_ip("10.0.0.5"); }));
  EXPECT_EQ(f.stores.jobs("profile_apply").size(), 1u);
}

TEST(Dedup, NoMatchOnlyWarns) {
  DedupFixture f;
  logging::Capture capture;
  f.dedup(found("10.0.0.6"));
  const auto warned = capture.find("no matching profile found \xE2\x80\x94 device will not be (re)configured this cycle");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("ip"), "10.0.0.6");
  EXPECT_TRUE(f.stores.jobs("profile_apply").empty());
}

// A higher-priority profile whose expression fails for every device (a non-boolean result, the
// operation limit, an unknown name) never keeps devices from the working profile below it:
// each job succeeds with that profile, and the broken one is logged once per window with the
// number of failures left unlogged since.
TEST(Dedup, AFailingProfileIsSkippedAndLoggedOncePerWindow) {
  for (const std::string expression : {"42", "let n = 0; loop { n += 1; }", "nope"}) {
    SCOPED_TRACE(expression);
    DedupFixture f;
    auto clock = MatchFailureLog::Clock::now();
    f.context.match_failures = std::make_shared<MatchFailureLog>(std::chrono::minutes(10), [&] { return clock; });
    f.context.profile_set->replace({profile("broken", 20, expression), profile("working", 10, "true")});
    logging::Capture capture;
    for (int d = 1; d <= 3; ++d) f.dedup(found("10.0.0." + std::to_string(d)));
    clock += std::chrono::minutes(10);
    f.dedup(found("10.0.0.4"));

    const auto applied = f.stores.jobs("profile_apply");
    ASSERT_EQ(applied.size(), 4u);
    for (const auto& job : applied) EXPECT_THAT(job, HasSubstr(R"("profile_name":"working")"));
    EXPECT_TRUE(capture.find("no matching profile found \xE2\x80\x94 device will not be (re)configured this cycle").empty());

    const auto logged = capture.find(kMatchFailedMessage);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, logging::Level::Warn);
    EXPECT_EQ(logged[0].field("profile"), "broken");
    EXPECT_EQ(logged[0].field("ip"), "10.0.0.1");
    EXPECT_THAT(logged[0].field("error").value_or(""), Not(IsEmpty()));
    EXPECT_EQ(logged[0].field("suppressed"), std::nullopt);
    EXPECT_EQ(logged[1].field("ip"), "10.0.0.4");
    EXPECT_EQ(logged[1].field("suppressed"), "2");
  }
}

// ---- profile apply ---------------------------------------------------------------------------

struct ApplyFixture {
  boost::asio::io_context io;
  Stores stores{io};
  std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
  ProfileApplyContext context;
  ApplyFixture() {
    use(stores.queue);
    context.devices = stores.devices;
  }
  // Fresh chains over `queue`, as after a restart.
  void use(std::shared_ptr<queue::QueueStore> queue) {
    context.queue = queue;
    context.chains = testing::chains_on(io, queue, clock);
  }
  void apply(Uuid id, std::string name, std::string version) {
    queue::ProfileApplyPayload p{id, std::move(name), std::move(version)};
    run(io, [&] { return run_profile_apply_job(context, job_of(queue::write_payload(p))); });
    run(io, [&] { return context.chains->join(); });
  }
  bool marked(Uuid id) const { return context.chains->poll_scheduled_devices()->contains(id); }
  // The metric and service-check chains' memory of when the device was last polled.
  void remember(Uuid id) {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    context.chains->metric_schedule()->stamp(id, "cpu", now, today);
    context.chains->service_check_schedule()->record_run(id, {now, today});
  }
  std::pair<bool, bool> remembered(Uuid id) const {
    return {context.chains->metric_schedule()->get(id, "cpu").has_value(),
            context.chains->service_check_schedule()->last_run(id).has_value()};
  }
};

TEST(ProfileApply, StartsChainsOncePerGenerationAndForgetsScheduleOnChange) {
  ApplyFixture f;
  logging::Capture capture;
  const auto id = run(f.io, [&] { return f.stores.devices->register_ip("10.0.0.5"); }).device_id;
  const std::string ids = json::format_uuid(id);
  auto chain = [&](std::int64_t g) { return R"(- {"device_id":")" + ids + R"(","generation":)" + std::to_string(g) + "}"; };

  const std::pair<bool, bool> kept{true, true}, forgotten{false, false};
  f.remember(id);
  f.apply(id, "generic", "v1");  // a new profile: applied
  EXPECT_EQ(f.remembered(id), forgotten);
  f.remember(id);
  f.apply(id, "generic", "v1");  // unchanged, chains already run in this process
  EXPECT_EQ(f.remembered(id), kept);
  EXPECT_THAT(f.stores.jobs("metric_poll"), ElementsAre(chain(1)));
  EXPECT_THAT(f.stores.jobs("service_check_poll"), ElementsAre(chain(1)));
  EXPECT_EQ(capture.find("profile (re)applied").size(), 1u);

  // After a restart (empty marks) an unchanged profile restarts the chains silently.
  f.use(f.stores.queue);
  f.remember(id);
  f.apply(id, "generic", "v1");
  EXPECT_EQ(f.stores.jobs("metric_poll").size(), 2u);
  EXPECT_EQ(capture.find("profile (re)applied").size(), 1u);
  EXPECT_EQ(f.remembered(id), kept);

  f.apply(id, "generic", "v2");  // same name, new version: a new generation
  EXPECT_EQ(f.stores.jobs("metric_poll").back(), chain(2));
  EXPECT_EQ(f.stores.jobs("service_check_poll").back(), chain(2));
  const auto applied = capture.find("profile (re)applied");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].field("generation"), "2");
  EXPECT_EQ(applied[1].field("profile"), "generic");
  EXPECT_EQ(f.remembered(id), forgotten);

  f.apply(boost::uuids::uuid{}, "generic", "v1");  // no such device
  EXPECT_EQ(f.stores.jobs("metric_poll").size(), 3u);
}

// Failed starts never fail the job (whose retry would start a second metric chain): the
// chains retry their enqueues, logged in each kind's words, and the device is marked meanwhile.
TEST(ProfileApply, FailedStartsNeverLeaveADeviceWithoutOrWithTwoChains) {
  ApplyFixture f;
  const auto id = run(f.io, [&] { return f.stores.devices->register_ip("10.0.0.5"); }).device_id;
  auto queue = std::make_shared<ScriptedQueue>();
  queue->fail_first = {{QueueKind::MetricPoll, 1}, {QueueKind::ServiceCheckPoll, 2}};
  f.use(queue);
  logging::Capture capture;
  f.apply(id, "generic", "v1");
  EXPECT_TRUE(f.marked(id));
  std::vector<std::string> landed;
  for (const auto& [kind, payload] : queue->landed) landed.push_back(std::string(as_str(kind)));
  EXPECT_THAT(landed, ::testing::UnorderedElementsAre("metric_poll", "service_check_poll"));
  EXPECT_EQ(capture.find("failed to enqueue the first metric poll of a chain \xE2\x80\x94 will retry").size(), 1u);
  EXPECT_EQ(capture.find("could not enqueue the next run of a device's chain; retrying").size(), 2u);
  f.apply(id, "generic", "v1");
  EXPECT_EQ(queue->landed.size(), 2u);
}


}  // namespace jobs_test
}  // namespace corvantis::discovery
