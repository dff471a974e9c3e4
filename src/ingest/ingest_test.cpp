#include "ingest/ingest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "config_store/settings_store.hpp"
#include "core/secret.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "dsl/engines.hpp"
#include "ingest/binding.hpp"
#include "ingest/listeners.hpp"
#include "json/write.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "profiles/profile_set.hpp"
#include "queue/sql_store.hpp"
#include "snmp/pdu.hpp"

namespace corvantis::ingest {
namespace ingest_test {

using namespace std::chrono_literals;

using db::testing::run;
namespace ip = boost::asio::ip;

// ---- pure rules --------------------------------------------------------------------------

TEST(BindingRows, TouchedAtText) {
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;
  EXPECT_EQ(touched_at_text(base), "2026-03-04T05:06:07+00:00");
  EXPECT_EQ(touched_at_text(base + 120ms), "2026-03-04T05:06:07.120+00:00");
  EXPECT_EQ(touched_at_text(base + 123400us), "2026-03-04T05:06:07.123400+00:00");
  EXPECT_EQ(touched_at_text(base + std::chrono::nanoseconds(5)), "2026-03-04T05:06:07.000000005+00:00");
}

TEST(BindingRows, MergeKeepsOrderAndOtherColumns) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 0s;
  Rows rows;
  upsert_trap_row(rows, "2", {{"a", std::int64_t{1}}, {"b", std::string("x")}}, "1.3.6.1", t);
  upsert_trap_row(rows, "1", {{"a", std::int64_t{5}}}, "1.3.6.1", t);
  // The same key again: "a" replaced, "b" kept, a declared "trap_oid" loses to the system column.
  upsert_trap_row(rows, "2", {{"a", std::int64_t{2}}, {"trap_oid", std::string("mine")}}, "1.3.6.9", t + 1s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].index, "2");
  EXPECT_EQ(rows[1].index, "1");
  const Columns expected{{"a", std::int64_t{2}},
                         {"b", std::string("x")},
                         {"trap_oid", std::string("1.3.6.9")},
                         {"_touched_at", std::string("2026-01-01T00:00:01+00:00")}};
  EXPECT_EQ(rows[0].fields, expected);
  upsert_syslog_row(rows, "1", {{"_touched_at", std::string("forged")}}, t + 2s);
  EXPECT_EQ(rows[1].fields.at("_touched_at"), MetricValue(std::string("2026-01-01T00:00:02+00:00")));
}

TEST(BindingRows, Expiry) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 12h;
  auto row = [](std::optional<MetricValue> touched) {
    MetricTableRow r;
    r.index = "0";
    if (touched) r.fields.emplace("_touched_at", *touched);
    return r;
  };
  struct Case {
    const char* name;
    MetricTableRow row;
    std::uint64_t ttl;
    bool expired;
  };
  const Case cases[] = {
      {"exactly the ttl stays", row(std::string("2026-01-01T11:59:00+00:00")), 60, false},
      {"one second more goes", row(std::string("2026-01-01T11:58:59+00:00")), 60, true},
      {"fraction truncated", row(std::string("2026-01-01T11:58:59.500+00:00")), 60, false},
      {"other offset", row(std::string("2026-01-01T13:59:00+02:00")), 60, false},
      {"future stays", row(std::string("2026-01-02T00:00:00Z")), 0, false},
      {"ttl zero removes a second-old row", row(std::string("2026-01-01T11:59:59Z")), 0, true},
      {"ttl zero keeps a fresh row", row(std::string("2026-01-01T12:00:00Z")), 0, false},
      {"missing", row(std::nullopt), 1000, true},
      {"not text", row(MetricValue(std::int64_t{5})), 1000, true},
      {"not a time", row(std::string("yesterday")), 1000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(row_expired(c.row, c.ttl, now), c.expired) << c.name;
}

TEST(TrapAuth, Matching) {
  SnmpCommunity v1;
  v1.version = SnmpVersion::V1;
  v1.community = "public";
  SnmpV3Credentials user;
  user.user = "monitor";
  struct Case {
    const char* name;
    snmp::TrapAuth trap;
    SnmpAuth device;
    bool matches;
  };
  const Case cases[] = {
      {"v2c community against a v1 device", snmp::TrapCommunity{"public"}, v1, true},
      {"other community", snmp::TrapCommunity{"Public"}, v1, false},
      {"user at authNoPriv", snmp::TrapUsm{"monitor", snmp::SecurityLevel::AuthNoPriv}, user, true},
      {"user at authPriv", snmp::TrapUsm{"monitor", snmp::SecurityLevel::AuthPriv}, user, true},
      {"user at noAuthNoPriv", snmp::TrapUsm{"monitor", snmp::SecurityLevel::NoAuthNoPriv}, user, false},
      {"other user", snmp::TrapUsm{"other", snmp::SecurityLevel::AuthPriv}, user, false},
      {"community against v3", snmp::TrapCommunity{"monitor"}, user, false},
      {"v3 against community", snmp::TrapUsm{"public", snmp::SecurityLevel::AuthPriv}, v1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(trap_auth_matches(c.trap, c.device), c.matches) << c.name;
}

// ---- ingest over real stores ---------------------------------------------------------------

constexpr const char* kProfile = R"J({"profile":{"name":"p","priority":0},"match":{"expression":"false"},
  "metrics":{"poll":{}},
  "traps":{"bindings":{
    "a_link":{"variants":[{"trap_oid":"1.3.6.1.6.3.1.1.5.3","varbinds":{"ifidx":"1.3.6.1.2.1.2.2.1.1.3","gone":"1.9"},"key_expression":"varbinds.ifidx"}],"ttl_secs":60,"history_retention_secs":null},
    "b_link":{"variants":[{"trap_oid":"1.3.6.1.6.3.1.1.5.3","varbinds":{},"key_expression":null},
                          {"trap_oid":"1.3.6.1.6.3.1.1.5.4","varbinds":{},"key_expression":"  "}],"ttl_secs":null,"history_retention_secs":null},
    "bad_key":{"variants":[{"trap_oid":"1.3.6.1.4.1.1.0.1","varbinds":{},"key_expression":"nope("}],"ttl_secs":null,"history_retention_secs":null},
    "seven":{"variants":[{"trap_oid":"1.3.6.1.4.1.1.0.2","varbinds":{},"key_expression":"3 + 4"}],"ttl_secs":null,"history_retention_secs":null}}},
  "syslog":{"bindings":{
    "a_port":{"variants":[{"pattern":"link (?<state>up|down) on port (?<port>\\d+)(?: vlan (?<vlan>\\d+))?(?<hostname>.*)","max_severity":3,"facility":null,"key_expression":"fields.port"}],"ttl_secs":null,"history_retention_secs":null},
    "b_any":{"variants":[{"pattern":"link","max_severity":null,"facility":4,"key_expression":null}],"ttl_secs":null,"history_retention_secs":null}}},
  "service_checks":{"checks":[],"schedule":null,"history_retention_secs":null},"alerts":[]})J";

struct Env {
  db::Database database;
  std::shared_ptr<devices::SqlDeviceStore> devices;
  std::shared_ptr<devices::SqlMetricStore> metrics;
  IngestStores stores;
};

db::awaitable<Env> open_env(std::string url, db::PoolOptions options,
                            std::optional<db::SqliteOptions> sqlite = std::nullopt) {
  std::optional<db::Database> opened;
  if (sqlite) {
    opened.emplace(co_await db::connect_sqlite(*sqlite, options));
  } else {
    co_await db::open_memory_keepalive(url);
    opened.emplace(co_await db::connect(url, options));
  }
  db::Database database = *opened;
  co_await db::sqlite_after_connect(database);
  co_await migration::run_pending(database);
  auto metrics = devices::SqlMetricStore::create(database);
  std::array<unsigned char, 32> key{};
  auto cipher = std::make_shared<const secret::Cipher>(key);
  devices::DeviceCleanup none = [](devices::Uuid) -> db::awaitable<void> { co_return; };
  auto devs = std::make_shared<devices::SqlDeviceStore>(
      devices::SqlDeviceStore(database, metrics, none).with_secret_key(cipher));
  auto profile = profiles::read_profile_file(kProfile);
  if (!profile) throw Error("bad profile: " + profile.error().message);
  Env env{database, devs, metrics, {}};
  env.stores.devices = devs;
  env.stores.metrics = metrics;
  env.stores.queue = std::make_shared<queue::SqlQueueStore>(database);
  env.stores.profile_set = profiles::build_profile_set({*profile});
  env.stores.engine = dsl::build_alert_engine();
  co_return env;
}

db::awaitable<devices::Uuid> add_device(Env& env, std::string ip, std::optional<SnmpAuth> auth,
                                        std::optional<std::string> profile) {
  const auto reg = co_await env.devices->register_ip(std::move(ip));
  if (auth) {
    SnmpCredentials creds;
    creds.auth = *auth;
    co_await env.devices->set_snmp_credentials(reg.device_id, creds);
  }
  if (profile) (void)co_await env.devices->apply_profile(reg.device_id, *profile, "v");
  co_return reg.device_id;
}

db::awaitable<std::int64_t> alert_jobs(Env& env) {
  auto row = co_await env.database.query_one("SELECT COUNT(*) FROM jobs WHERE queue_type = 'alert_eval'");
  co_return row.get<std::int64_t>(std::size_t{0});
}

snmp::ReceivedTrap trap_from(std::string source, snmp::TrapAuth auth, std::string oid,
                             std::map<std::string, MetricValue> varbinds = {}) {
  snmp::ReceivedTrap t;
  t.source = ip::udp::endpoint(ip::make_address(source), 50000);
  t.auth = std::move(auth);
  t.trap_oid = std::move(oid);
  t.varbinds = std::move(varbinds);
  return t;
}

SyslogMessage syslog_from(std::string source, std::uint8_t severity, std::uint8_t facility, std::string text) {
  SyslogMessage m;
  m.source = ip::udp::endpoint(ip::make_address(source), 514);
  m.severity = severity;
  m.facility = facility;
  m.hostname = "sw1";
  m.message = std::move(text);
  return m;
}

const MetricValue::Table* table_of(const std::map<std::string, MetricValue>& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : std::get_if<MetricValue::Table>(&it->second.value);
}

struct Drop {
  snmp::ReceivedTrap trap;
  std::string message;
};

TEST(TrapIngest, DropsAndRowsOverRealStores) {
  boost::asio::io_context io;
  logging::Capture capture;
  const std::string down = "1.3.6.1.6.3.1.1.5.3";
  std::vector<Drop> drops;
  drops.push_back({trap_from("10.9.9.9", snmp::TrapCommunity{"public"}, down), "trap from an unknown source IP — dropped"});
  drops.push_back({trap_from("10.0.0.2", snmp::TrapCommunity{"public"}, down),
                   "device has no negotiated SNMP credentials yet — cannot validate trap auth, dropped"});
  drops.push_back({trap_from("10.0.0.1", snmp::TrapCommunity{"private"}, down),
                   "trap auth does not match this device's configured SNMP credentials — dropped"});
  drops.push_back({trap_from("10.0.0.5", snmp::TrapUsm{"monitor", snmp::SecurityLevel::NoAuthNoPriv}, down),
                   "trap auth does not match this device's configured SNMP credentials — dropped"});
  drops.push_back({trap_from("10.0.0.3", snmp::TrapCommunity{"public"}, down), "device has no matched profile yet — dropped"});
  drops.push_back({trap_from("10.0.0.4", snmp::TrapCommunity{"public"}, down), "device's profile no longer exists — dropped"});
  drops.push_back({trap_from("10.0.0.1", snmp::TrapCommunity{"public"}, "1.3.6.1.9"),
                   "trap_oid not declared by any binding in this device's profile — dropped"});
  // Two bindings declare linkDown: the first by name wins; the key is the declared varbind;
  // a declared varbind the trap lacks gives no column. The first source arrives IPv4-mapped.
  std::vector<snmp::ReceivedTrap> writes;
  writes.push_back(trap_from("::ffff:10.0.0.1", snmp::TrapCommunity{"public"}, down,
                             {{"1.3.6.1.2.1.2.2.1.1.3", std::int64_t{3}}, {"1.5", std::string("extra")}}));
  writes.push_back(trap_from("10.0.0.1", snmp::TrapCommunity{"public"}, "1.3.6.1.6.3.1.1.5.4"));
  writes.push_back(trap_from("10.0.0.1", snmp::TrapCommunity{"public"}, "1.3.6.1.4.1.1.0.2"));
  writes.push_back(trap_from("10.0.0.5", snmp::TrapUsm{"monitor", snmp::SecurityLevel::AuthPriv}, down,
                             {{"1.3.6.1.2.1.2.2.1.1.3", std::string("ge-0/0/1")}}));
  auto bad_key = trap_from("10.0.0.1", snmp::TrapCommunity{"public"}, "1.3.6.1.4.1.1.0.1");
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(db::memory_database_url(), db::testing::quiet(1));
    TrapIngestContext ctx(env.stores, 20);
    SnmpCommunity pub;
    pub.community = "public";
    SnmpV3Credentials mon;
    mon.user = "monitor";
    const auto dev = co_await add_device(env, "10.0.0.1", SnmpAuth(pub), std::string("p"));
    co_await add_device(env, "10.0.0.2", std::nullopt, std::string("p"));
    co_await add_device(env, "10.0.0.3", SnmpAuth(pub), std::nullopt);
    co_await add_device(env, "10.0.0.4", SnmpAuth(pub), std::string("gone"));
    const auto v3dev = co_await add_device(env, "10.0.0.5", SnmpAuth(mon), std::string("p"));

    for (auto& d : drops) {
      capture.clear();
      co_await ingest_trap(ctx, d.trap);
      EXPECT_EQ(capture.find(d.message).size(), 1u) << d.message;
    }
    const auto none_yet = co_await alert_jobs(env);
    EXPECT_EQ(none_yet, 0);

    // Two bindings declare linkDown: the first by name wins; the key is the declared varbind;
    // a declared varbind the trap lacks gives no column. The source arrives IPv4-mapped.
    for (auto& t : writes) co_await ingest_trap(ctx, std::move(t));
    capture.clear();
    std::optional<std::string> failure;
    try {
      co_await ingest_trap(ctx, std::move(bad_key));
    } catch (const Error& e) {
      failure = e.message();
    }
    CORVANTIS_CO_ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(*failure, ::testing::StartsWith("key_expression error: "));

    auto values = co_await env.metrics->current_values(dev);
    const auto* a = table_of(values, "trap_a_link");
    CORVANTIS_CO_ASSERT_TRUE(a);
    CORVANTIS_CO_ASSERT_TRUE((a->size()) == (1u));
    EXPECT_EQ((*a)[0].index, "3");
    EXPECT_EQ((*a)[0].fields.size(), 3u);  // ifidx, trap_oid, _touched_at
    EXPECT_EQ((*a)[0].fields.at("ifidx"), MetricValue(std::int64_t{3}));
    EXPECT_FALSE(values.contains("trap_bad_key"));
    CORVANTIS_CO_ASSERT_TRUE(table_of(values, "trap_b_link"));
    EXPECT_EQ(table_of(values, "trap_b_link")->at(0).index, "0");
    EXPECT_EQ(table_of(values, "trap_seven")->at(0).index, "7");
    auto v3values = co_await env.metrics->current_values(v3dev);
    EXPECT_EQ(table_of(v3values, "trap_a_link")->at(0).index, "ge-0/0/1");
    // One pending alert_eval per device, however many writes.
    const auto jobs = co_await alert_jobs(env);
    EXPECT_EQ(jobs, 2);
  });
}

TEST(SyslogIngest, FiltersGroupsAndKeys) {
  boost::asio::io_context io;
  logging::Capture capture;
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(db::memory_database_url(), db::testing::quiet(1));
    SyslogIngestContext ctx(env.stores, 20);
    const auto dev = co_await add_device(env, "10.0.0.1", std::nullopt, std::string("p"));
    co_await ingest_syslog(ctx, syslog_from("10.0.0.1", 3, 1, "x link down on port 7 y"));
    co_await ingest_syslog(ctx, syslog_from("10.0.0.1", 3, 1, "link up on port 8 vlan 20"));
    // Severity 4 is past a_port's max_severity; facility 4 admits it to b_any.
    co_await ingest_syslog(ctx, syslog_from("10.0.0.1", 4, 4, "link down on port 9"));
    capture.clear();
    co_await ingest_syslog(ctx, syslog_from("10.0.0.1", 4, 1, "link down on port 10"));
    EXPECT_EQ(capture.find("syslog message matched no binding in this device's profile — dropped").size(), 1u);
    co_await ingest_syslog(ctx, syslog_from("10.9.9.9", 0, 0, "link down on port 1"));
    EXPECT_EQ(capture.find("syslog message from an unknown source IP — dropped").size(), 1u);

    auto values = co_await env.metrics->current_values(dev);
    const auto* a = table_of(values, "syslog_a_port");
    CORVANTIS_CO_ASSERT_TRUE(a);
    CORVANTIS_CO_ASSERT_TRUE((a->size()) == (2u));
    EXPECT_EQ((*a)[0].index, "7");
    // The vlan group did not take part: no column. "hostname" is the header's, not the group's.
    EXPECT_FALSE((*a)[0].fields.contains("vlan"));
    EXPECT_EQ((*a)[0].fields.at("port"), MetricValue(std::string("7")));
    EXPECT_EQ((*a)[0].fields.at("hostname"), MetricValue(std::string("sw1")));
    EXPECT_EQ((*a)[0].fields.at("severity"), MetricValue(std::int64_t{3}));
    EXPECT_EQ((*a)[0].fields.at("facility"), MetricValue(std::int64_t{1}));
    EXPECT_EQ((*a)[1].fields.at("vlan"), MetricValue(std::string("20")));
    const auto* b = table_of(values, "syslog_b_any");
    CORVANTIS_CO_ASSERT_TRUE(b);
    EXPECT_EQ((*b)[0].index, "0");
    const auto jobs = co_await alert_jobs(env);
    EXPECT_EQ(jobs, 1);
  });
}

TEST(BindingWrite, WritesQueuedBehindTheLockMergeInArrivalOrder) {
  boost::asio::io_context io;
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(db::memory_database_url(), db::testing::quiet(1));
    SyslogIngestContext ctx(env.stores, 20);
    const auto dev = co_await add_device(env, "10.0.0.1", std::nullopt, std::string("p"));
    auto permit = co_await ctx.device_locks.get(dev)->acquire();
    int finished = 0;
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int port : {5, 3, 9, 3}) {
      auto message = syslog_from("10.0.0.1", 3, 1, "link down on port " + std::to_string(port));
      boost::asio::co_spawn(
          ex,
          [&ctx, &finished, m = std::move(message)]() mutable -> db::awaitable<void> {
            co_await ingest_syslog(ctx, std::move(m));
            ++finished;
          },
          boost::asio::detached);
    }
    for (int i = 0; i < 20; ++i) {
      boost::asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(finished, 0);
    permit.release();
    for (int i = 0; i < 400 && finished < 4; ++i) {
      boost::asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    CORVANTIS_CO_ASSERT_TRUE(finished == 4);
    const auto values = co_await env.metrics->current_values(dev);
    const auto* rows = table_of(values, "syslog_a_port");
    CORVANTIS_CO_ASSERT_TRUE(rows != nullptr);
    std::vector<std::string> keys;
    for (const auto& r : *rows) keys.push_back(r.index);
    EXPECT_EQ(keys, (std::vector<std::string>{"5", "3", "9"}));
    // One write for the four packets: one history run.
    const auto history = co_await env.metrics->history(dev, "syslog_a_port", 100, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(history.total, 1u);
  });
}

TEST(TtlSweep, ExpiresRereadsUnderTheLockAndEnqueuesOncePerDevice) {
  boost::asio::io_context io;
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(db::memory_database_url(), db::testing::quiet(1));
    TrapIngestContext ctx(env.stores, 20);
    const auto dev = co_await add_device(env, "10.0.0.1", std::nullopt, std::string("p"));
    const auto now = std::chrono::system_clock::now();
    auto rows_at = [](std::vector<std::pair<std::string, TimePoint>> rows) {
      MetricValue::Table t;
      for (auto& [k, at] : rows) {
        MetricTableRow r;
        r.index = k;
        r.fields.emplace("_touched_at", MetricValue(touched_at_text(at)));
        t.push_back(std::move(r));
      }
      return MetricValue(std::move(t));
    };
    devices::OutcomeMap seed;
    // a_link has ttl 60: "old" goes, "new" stays. b_link keeps rows for ever. "trap_gone" is a
    // binding the profile no longer has: emptied. A non-table metric is left alone.
    seed.emplace("trap_a_link", devices::MetricPollOutcome(rows_at({{"old", now - 61s}, {"new", now - 60s}})));
    seed.emplace("trap_b_link", devices::MetricPollOutcome(rows_at({{"x", now - 3600s}})));
    seed.emplace("trap_gone", devices::MetricPollOutcome(rows_at({{"y", now - 5s}})));
    seed.emplace("trap_text", devices::MetricPollOutcome(MetricValue(std::string("t"))));
    co_await env.metrics->record_poll(dev, seed);

    // An ingest holds the device's lock while the sweep lists; its row must survive the sweep.
    auto lock = ctx.device_locks.get(dev);
    auto permit = co_await lock->acquire();
    bool swept = false;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> db::awaitable<void> {
          co_await expire_binding_rows(ctx.stores, ctx.device_locks, Side::Trap, now);
          swept = true;
        },
        boost::asio::detached);
    for (int i = 0; i < 50 && !swept; ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_FALSE(swept);
    devices::OutcomeMap fresh;
    fresh.emplace("trap_a_link", devices::MetricPollOutcome(rows_at({{"old", now - 61s}, {"new", now - 60s}, {"late", now}})));
    co_await env.metrics->record_poll(dev, fresh);
    permit.release();
    for (int i = 0; i < 200 && !swept; ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    CORVANTIS_CO_ASSERT_TRUE(swept);
    auto values = co_await env.metrics->current_values(dev);
    const auto* a = table_of(values, "trap_a_link");
    CORVANTIS_CO_ASSERT_TRUE(a);
    CORVANTIS_CO_ASSERT_TRUE((a->size()) == (2u));
    EXPECT_EQ((*a)[0].index, "new");
    EXPECT_EQ((*a)[1].index, "late");
    EXPECT_EQ(table_of(values, "trap_b_link")->size(), 1u);
    CORVANTIS_CO_ASSERT_TRUE(table_of(values, "trap_gone"));
    EXPECT_TRUE(table_of(values, "trap_gone")->empty());
    EXPECT_EQ(values.at("trap_text"), MetricValue(std::string("t")));
    const auto jobs = co_await alert_jobs(env);
    EXPECT_EQ(jobs, 1);
    // Nothing left to expire: no write, no request (the pending job would hide a second one,
    // so the check is on the history: no new run).
    co_await expire_binding_rows(ctx.stores, ctx.device_locks, Side::Trap, now);
    const auto after = co_await env.metrics->current_values(dev);
    EXPECT_EQ(table_of(after, "trap_a_link")->size(), 2u);
  });
}

TEST(BusyRetry, WaitsOutAnExclusiveLockWithThreeWarnings) {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  const std::string file = (dir.path / "busy.db").string();
  logging::Capture capture;
  run(io, [&]() -> db::awaitable<void> {
    db::SqliteOptions sqlite;
    sqlite.filename = file;
    sqlite.busy_timeout = 0ms;
    // Readers pass a writer's lock in WAL mode, so only the write meets it.
    sqlite.journal_mode = "WAL";
    auto env = co_await open_env("", db::testing::quiet(1), sqlite);
    SyslogIngestContext ctx(env.stores, 20);
    const auto dev = co_await add_device(env, "10.0.0.1", std::nullopt, std::string("p"));

    // A second connection holds the database until the third retry warning is out.
    sqlite3* other = nullptr;
    CORVANTIS_CO_ASSERT_TRUE(sqlite3_open(file.c_str(), &other) == SQLITE_OK);
    CORVANTIS_CO_ASSERT_TRUE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK);
    std::thread holder([&] {
      for (int i = 0; i < 2000 && capture.find("SQLite busy; retrying ingest operation").size() < 3; ++i)
        std::this_thread::sleep_for(1ms);
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    std::optional<std::string> failure;
    try {
      co_await ingest_syslog(ctx, syslog_from("10.0.0.1", 3, 1, "link down on port 7"));
    } catch (const Error& e) {
      failure = e.message();
    }
    holder.join();
    sqlite3_close(other);
    EXPECT_FALSE(failure) << *failure;
    const auto warnings = capture.find("SQLite busy; retrying ingest operation");
    CORVANTIS_CO_ASSERT_TRUE((warnings.size()) == (3u));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(warnings[i].field("operation"), "syslog metric write");
      EXPECT_EQ(warnings[i].field("attempt"), std::to_string(i + 1));
      EXPECT_EQ(warnings[i].field("max_attempts"), "5");
      EXPECT_EQ(warnings[i].field("delay_ms"), std::to_string(25 << i));
    }
    const auto written = co_await env.metrics->current_values(dev);
    EXPECT_TRUE(table_of(written, "syslog_a_port"));

    // Another failure is not retried.
    capture.clear();
    bool threw = false;
    try {
      co_await retry_sqlite_busy("x", []() -> boost::asio::awaitable<void> {
        throw Error("connection refused");
        co_return;
      });
    } catch (const Error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(capture.find("SQLite busy; retrying ingest operation").empty());
  });
}

// Sends one datagram from a chosen loopback address.
void send_from(const std::string& from, std::uint16_t port, const std::string& payload) {
  boost::asio::io_context io;
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address(from), 0));
  s.send_to(boost::asio::buffer(payload), ip::udp::endpoint(ip::make_address("127.0.0.1"), port));
}

// Runs `listener` beside `body`, then stops it and waits for its end however the body left (a
// failed CO_ASSERT returns early): the listener works on the test's stores and locals, so the
// test must not go on while it runs. The wait is long because a starved process (a sanitizer
// build on a loaded machine) can take seconds to stop; a listener that never ends aborts the
// test binary with a message rather than leaving a task behind on freed memory.
db::awaitable<void> beside_listener(std::function<db::awaitable<void>(std::stop_token)> listener,
                                    std::function<db::awaitable<void>()> body) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Ended = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const auto ex = co_await boost::asio::this_coro::executor;
  std::stop_source stop;
  auto ended = std::make_shared<Ended>(ex, 1);
  auto failure = std::make_shared<std::exception_ptr>();
  boost::asio::co_spawn(ex, listener(stop.get_token()), [ended, failure](std::exception_ptr e) {
    *failure = e;
    ended->try_send(boost::system::error_code{});
  });
  std::exception_ptr body_failure;
  try {
    co_await body();
  } catch (...) {
    body_failure = std::current_exception();
  }
  stop.request_stop();
  boost::asio::steady_timer limit(ex, std::chrono::seconds(60));
  auto woke = co_await (ended->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                        limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (woke.index() == 1) {
    ADD_FAILURE() << "the listener did not end within 60 s of its stop";
    std::fflush(stdout);
    std::abort();
  }
  if (*failure) {
    try {
      std::rethrow_exception(*failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the listener failed: " << e.what();
    }
  }
  if (body_failure) std::rethrow_exception(body_failure);
}

TEST(SyslogListener, AllowListRateLimitAndOneBind) {
  boost::asio::io_context io;
  logging::Capture capture;
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(db::memory_database_url(), db::testing::quiet(1));
    auto ctx = std::make_shared<SyslogIngestContext>(env.stores, 2);
    const auto dev = co_await add_device(env, "127.0.0.1", std::nullopt, std::string("p"));
    bootstrap::SyslogConfig config;
    config.enabled = true;
    config.bind_addr = "127.0.0.1:0";
    config.ingest_concurrency = 0;
    config.allowed_sources = {"127.0.0.1"};
    const auto ex = co_await boost::asio::this_coro::executor;
    auto pause = [&](int ms) -> db::awaitable<void> {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(ms));
      co_await t.async_wait(boost::asio::use_awaitable);
    };
    std::function<db::awaitable<void>(std::stop_token)> listener = [&](std::stop_token stop) {
      return run_syslog_listener(config, ctx, std::move(stop));
    };
    std::function<db::awaitable<void>()> body = [&]() -> db::awaitable<void> {
      for (int i = 0; i < 1000 && capture.find("syslog listener started").empty(); ++i) co_await pause(10);
      const auto started = capture.find("syslog listener started");
      CORVANTIS_CO_ASSERT_TRUE(started.size() == 1u);
      const auto bound = started[0].field("bind_addr").value_or("");
      const auto port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));

      // A second listener on the same port fails once and stays down.
      bootstrap::SyslogConfig clash = config;
      clash.bind_addr = "127.0.0.1:" + std::to_string(port);
      co_await run_syslog_listener(clash, ctx, std::stop_token{});
      const auto failed = capture.find("syslog listener: failed to bind — not retried, requires a restart");
      CORVANTIS_CO_ASSERT_TRUE(failed.size() == 1u);
      EXPECT_EQ(failed[0].field("bind_addr"), clash.bind_addr);

      // Rate 2: the third datagram of the burst is dropped. A datagram past 8192 bytes still counts.
      std::string long_one = "<11>link down on port 1 " + std::string(9000, 'x');
      send_from("127.0.0.1", port, long_one);
      send_from("127.0.0.1", port, "<11>link down on port 2");
      send_from("127.0.0.1", port, "<11>link down on port 3");
      send_from("127.0.0.2", port, "<11>link down on port 4");
      std::map<std::string, MetricValue> values;
      for (int i = 0; i < 1000; ++i) {
        co_await pause(10);
        values = co_await env.metrics->current_values(dev);
        const auto* rows = table_of(values, "syslog_a_port");
        if (rows && rows->size() == 2) break;
      }
      co_await pause(100);
      values = co_await env.metrics->current_values(dev);
      const auto* rows = table_of(values, "syslog_a_port");
      CORVANTIS_CO_ASSERT_TRUE(rows != nullptr);
      std::vector<std::string> keys;
      for (const auto& r : *rows) keys.push_back(r.index);
      EXPECT_EQ(keys, (std::vector<std::string>{"1", "2"}));
      const auto refused = capture.find("syslog listener: dropping packet from a source not in allowed_sources");
      CORVANTIS_CO_ASSERT_TRUE(refused.size() == 1u);
      EXPECT_EQ(refused[0].field("source"), "127.0.0.2");
    };
    co_await beside_listener(listener, body);
  });
}

// The trap listener serves the SNMPv3 users of the inventory as they are: a quiet socket lets
// it re-read them, an unchanged set keeps the receiver, and a new user or a changed passphrase
// rebuilds it on the same address, after which that user's traps are taken.
TEST(TrapListener, RebuildsItsReceiverWhenTheUserSetChanges) {
  boost::asio::io_context io;
  logging::Capture capture;
  db::testing::TempDir dir;
  const auto v3 = [](std::string user, std::string pass) {
    SnmpV3Credentials c;
    c.user = std::move(user);
    c.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha1, std::move(pass)};
    return SnmpAuth(c);
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(db::memory_database_url(), db::testing::quiet(1));
    auto ctx = std::make_shared<TrapIngestContext>(env.stores, 100);
    auto settings = config_store::SqlSettingsStore::create(env.database, nullptr);
    const auto ex = co_await boost::asio::this_coro::executor;
    (void)co_await add_device(env, "127.0.0.1", v3("first", "first-pass-1"), std::string("p"));
    const auto second = co_await add_device(env, "127.0.0.2", std::nullopt, std::string("p"));
    int port = 0;
    {
      // A free port, released again: the listener binds it, and binds it again on a rebuild.
      ip::udp::socket probe(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    bootstrap::SnmpTrapConfig config;
    config.enabled = true;
    config.bind_addr = "127.0.0.1:" + std::to_string(port);
    TrapListenerTimings timings;
    timings.retry = std::chrono::milliseconds(50);
    timings.recheck = std::chrono::milliseconds(50);
    auto pause = [&](int ms) -> db::awaitable<void> {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(ms));
      co_await t.async_wait(boost::asio::use_awaitable);
    };
    std::function<db::awaitable<void>(std::stop_token)> listener = [&](std::stop_token stop) {
      return run_trap_listener(config, settings, ctx, std::move(stop), timings);
    };
    std::function<db::awaitable<void>()> body = [&]() -> db::awaitable<void> {
      const auto builds = [&] { return capture.find("SNMP trap listener (re)built"); };
      auto wait_builds = [&](std::size_t n) -> db::awaitable<void> {
        for (int i = 0; i < 1000 && builds().size() < n; ++i) co_await pause(10);
      };

      co_await wait_builds(1);
      CORVANTIS_CO_ASSERT_TRUE(builds().size() == 1u);
      EXPECT_EQ(builds()[0].field("v3_users"), "1");
      EXPECT_EQ(builds()[0].field("bind_addr"), config.bind_addr);
      // Several quiet periods with the same users: no rebuild.
      co_await pause(300);
      EXPECT_EQ(builds().size(), 1u);

      // A second device's user, then a changed passphrase of it: one rebuild each.
      SnmpCredentials creds;
      creds.auth = v3("second", "second-pass-1");
      co_await env.devices->set_snmp_credentials(second, creds);
      co_await wait_builds(2);
      CORVANTIS_CO_ASSERT_TRUE(builds().size() == 2u);
      EXPECT_EQ(builds()[1].field("v3_users"), "2");
      creds.auth = v3("second", "second-pass-2");
      co_await env.devices->set_snmp_credentials(second, creds);
      co_await wait_builds(3);
      CORVANTIS_CO_ASSERT_TRUE(builds().size() == 3u);
      EXPECT_EQ(capture.find("trap listener: SNMPv3 trap user set changed \xE2\x80\x94 rebuilding receiver").size(), 2u);
      EXPECT_EQ(builds()[2].field("bind_addr"), config.bind_addr);

      // The rebuilt receiver takes the new user's trap, with the new passphrase.
      const std::string snmp_env = "SNMP_PERSISTENT_DIR=" + dir.path.string() + " SNMPCONFPATH=" + dir.path.string() +
                                   " HOME=" + dir.path.string() + " ";
      EXPECT_EQ(std::system((snmp_env + "snmptrap -v3 -e 0x80001f8880aabbccee -u second -l authNoPriv -a SHA "
                                        "-A second-pass-2 --clientaddr=127.0.0.2 127.0.0.1:" + std::to_string(port) +
                                        " '' 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.3 i 5 >/dev/null 2>&1")
                                .c_str()),
                0);
      const MetricValue::Table* rows = nullptr;
      std::map<std::string, MetricValue> values;
      for (int i = 0; i < 1000 && rows == nullptr; ++i) {
        co_await pause(10);
        values = co_await env.metrics->current_values(second);
        rows = table_of(values, "trap_a_link");
      }
      CORVANTIS_CO_ASSERT_TRUE(rows != nullptr);
      CORVANTIS_CO_ASSERT_TRUE(rows->size() == 1u);
      EXPECT_EQ((*rows)[0].index, "5");
    };
    co_await beside_listener(listener, body);
  });
}

// A v1 trap that decodes but names no valid trap OID is logged before the allow-list and the
// rate limit, so the listener logs it once per sender and window: a sender repeating it is
// counted, and the count comes with its next logged one; another sender has its own window.
TEST(TrapListener, UndecodableTrapsAreLoggedOncePerSenderAndWindow) {
  boost::asio::io_context io;
  logging::Capture capture;
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(db::memory_database_url(), db::testing::quiet(1));
    auto ctx = std::make_shared<TrapIngestContext>(env.stores, 100);
    auto settings = config_store::SqlSettingsStore::create(env.database, nullptr);
    const auto ex = co_await boost::asio::this_coro::executor;
    int port = 0;
    {
      ip::udp::socket probe(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    bootstrap::SnmpTrapConfig config;
    config.enabled = true;
    config.bind_addr = "127.0.0.1:" + std::to_string(port);
    // Only 127.0.0.3 is allowed: the log limit must hold for every other sender as well.
    config.allowed_sources = {"127.0.0.3"};
    TrapListenerTimings timings;
    timings.error_log_window = std::chrono::seconds(2);
    auto pause = [&](int ms) -> db::awaitable<void> {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(ms));
      co_await t.async_wait(boost::asio::use_awaitable);
    };
    std::function<db::awaitable<void>(std::stop_token)> listener = [&](std::stop_token stop) {
      return run_trap_listener(config, settings, ctx, std::move(stop), timings);
    };
    std::function<db::awaitable<void>()> body = [&]() -> db::awaitable<void> {
      for (int i = 0; i < 1000 && capture.find("SNMP trap listener (re)built").empty(); ++i) co_await pause(10);
      CORVANTIS_CO_ASSERT_TRUE(capture.find("SNMP trap listener (re)built").size() == 1u);

      snmp::CommunityMessage m;
      m.version = snmp::MessageVersion::V1;
      m.community = "public";
      m.pdu.type = snmp::PduType::TrapV1;
      m.pdu.trap = snmp::TrapV1Fields{{1, 3, 6, 1, 4, 1, 9999}, std::string("\x7f\0\0\x01", 4), 6, -1, 0};
      const auto bytes = snmp::encode_community_message(m);
      const std::string datagram(bytes.begin(), bytes.end());
      const auto errors = [&] { return capture.find("trap listener: receive error"); };
      const auto summaries = [&] { return capture.find("trap listener: receive errors of this source were not logged"); };
      auto wait_errors = [&](std::size_t n) -> db::awaitable<void> {
        for (int i = 0; i < 1000 && errors().size() < n; ++i) co_await pause(10);
        co_await pause(100);
      };

      for (int i = 0; i < 5; ++i) send_from("127.0.0.1", port, datagram);
      co_await wait_errors(1);
      CORVANTIS_CO_ASSERT_TRUE(errors().size() == 1u);
      EXPECT_EQ(errors()[0].field("error"), "invalid trap OID: specific_trap cannot be negative");
      send_from("127.0.0.3", port, datagram);
      co_await wait_errors(2);
      EXPECT_EQ(errors().size(), 2u) << "another sender has its own window";
      EXPECT_TRUE(summaries().empty());

      co_await pause(2100);
      send_from("127.0.0.1", port, datagram);
      co_await wait_errors(3);
      EXPECT_EQ(errors().size(), 3u);
      const auto counted = summaries();
      CORVANTIS_CO_ASSERT_TRUE(counted.size() == 1u);
      EXPECT_EQ(counted[0].field("source"), "127.0.0.1");
      EXPECT_EQ(counted[0].field("suppressed"), "4");
    };
    co_await beside_listener(listener, body);
  });
}

}  // namespace ingest_test
}  // namespace corvantis::ingest
