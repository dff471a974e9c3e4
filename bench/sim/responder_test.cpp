// The simulated agents against our own SNMP engine: every loopback address answers as its own
// device (the engine drops answers from any other source, so a value proves the answer left
// from the address asked), over v2c and v3 authPriv, with GET, GETNEXT and GETBULK; metric
// polls are recorded per device once per request; silenced devices never answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "sim/responder.hpp"
#include "snmp/engine.hpp"

namespace corvantis::sim {
namespace responder_test {

namespace asio = boost::asio;
using snmp::Oid;
using snmp::Value;

Oid oid(std::string_view text) { return *snmp::parse_oid(text); }
Oid counter(int k) { return oid(std::string(kScalarRoot) + "." + std::to_string(k) + ".0"); }

class ResponderTest : public ::testing::Test {
 protected:
  ResponderTest() : work_(io_.get_executor()) {
    ResponderOptions options;
    options.community = "sim-ro";
    options.v3_user = *snmp::usm_user_from_credentials(
        {"sim-user", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "auth-secret-1"},
         SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "priv-secret-1"}});
    responder_.emplace(io_, options);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ResponderTest() override {
    asio::post(io_, [this] { responder_->stop(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  snmp::SessionOptions session(const std::string& address, snmp::SessionSecurity security) {
    snmp::SessionOptions o;
    o.agent = asio::ip::udp::endpoint(asio::ip::make_address(address), responder_->port());
    o.security = std::move(security);
    o.timeout = std::chrono::milliseconds(300);
    o.retries = 0;
    o.engines = engines_;
    o.keys = keys_;
    return o;
  }
  static snmp::SessionSecurity community(std::string text) { return SnmpCommunity{SnmpVersion::V2c, std::move(text)}; }

  // Runs `f(session)` on the I/O thread and waits for it.
  template <class T, class F>
  T with_session(snmp::SessionOptions options, F f) {
    auto task = [](asio::any_io_executor ex, snmp::SessionOptions o, F fn) -> asio::awaitable<T> {
      snmp::Session s(ex, std::move(o));
      co_return co_await fn(s);
    };
    return asio::co_spawn(io_, task(io_.get_executor(), std::move(options), std::move(f)), asio::use_future).get();
  }
  snmp::GetResult get(snmp::SessionOptions options, std::vector<Oid> oids) {
    return with_session<snmp::GetResult>(std::move(options), [oids](snmp::Session& s) { return s.get(oids); });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<Responder> responder_;
  std::thread thread_;
  std::shared_ptr<snmp::EngineCache> engines_ = std::make_shared<snmp::EngineCache>();
  std::shared_ptr<snmp::UsmKeyCache> keys_ = std::make_shared<snmp::UsmKeyCache>();
};

TEST_F(ResponderTest, EachLoopbackAddressAnswersAsItsOwnDeviceOverV2c) {
  const auto sys_name = oid("1.3.6.1.2.1.1.5.0");
  const auto sys_object_id = oid("1.3.6.1.2.1.1.2.0");
  for (const std::string address : {"127.0.3.7", "127.42.0.9"}) {
    std::vector<Oid> oids = {sys_object_id, sys_name, oid("1.3.6.1.2.1.1.77.0")};
    for (int k = 1; k <= 20; ++k) oids.push_back(counter(k));  // three GETs of at most ten
    const auto first = get(session(address, community("sim-ro")), oids);
    ASSERT_EQ(first.varbinds.size(), 23u);
    EXPECT_EQ(first.varbinds[0].value, Value::make_oid(oid(kSysObjectId)));
    std::string expected_name = "sim-" + address;
    std::replace(expected_name.begin(), expected_name.end(), '.', '-');
    EXPECT_EQ(first.varbinds[1].value.octets, expected_name);
    EXPECT_EQ(first.varbinds[2].value.tag, snmp::tag::kNoSuchObject);
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(first.varbinds[2 + k].value.tag, snmp::tag::kCounter64) << k;
    for (int k = 11; k <= 20; ++k) EXPECT_EQ(first.varbinds[2 + k].value.tag, snmp::tag::kGauge32) << k;

    // The counters move between polls; the slow gauges do not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto second = get(session(address, community("sim-ro")), oids);
    ASSERT_EQ(second.varbinds.size(), 23u);
    EXPECT_GT(second.varbinds[3].value.number, first.varbinds[3].value.number);
    EXPECT_EQ(second.varbinds[22].value.number, first.varbinds[22].value.number);
  }
  // Two devices, two polls each; a GET without the first counter is no poll.
  (void)get(session("127.0.3.7", community("sim-ro")), {sys_name});
  EXPECT_EQ(responder_->poll_arrivals(asio::ip::make_address_v4("127.0.3.7")).size(), 2u);
  EXPECT_EQ(responder_->poll_arrivals(asio::ip::make_address_v4("127.42.0.9")).size(), 2u);
  EXPECT_EQ(responder_->all_poll_arrivals().size(), 2u);

  // A wrong community is dropped.
  EXPECT_THROW(get(session("127.0.3.7", community("public")), {sys_name}), Error);
}

TEST_F(ResponderTest, WalksTheInterfaceTableAndTheScalarsInOrder) {
  // GETBULK column walk: 24 rows, then the walk stops at the next column.
  const auto descr = with_session<std::vector<snmp::VarBind>>(
      session("127.1.2.3", community("sim-ro")), [](snmp::Session& s) { return s.walk(oid(std::string(kIfEntry) + ".2")); });
  ASSERT_EQ(descr.size(), kInterfaces);
  EXPECT_EQ(snmp::format_oid(descr.front().oid), std::string(kIfEntry) + ".2.1");
  EXPECT_EQ(descr.back().value.octets, "GigabitEthernet0/24");

  const auto scalars = with_session<std::vector<snmp::VarBind>>(
      session("127.1.2.3", community("sim-ro")), [](snmp::Session& s) { return s.walk(oid(kScalarRoot)); });
  ASSERT_EQ(scalars.size(), kCounters + kGauges);
  EXPECT_EQ(scalars[1].oid, counter(2));  // numeric, not text, order: .2 before .10
  EXPECT_EQ(scalars[9].oid, counter(10));

  // GETNEXT steps from the system group into ifNumber, and past the last OID to endOfMibView.
  auto next = [&](Oid from) {
    return with_session<snmp::Pdu>(session("127.1.2.3", community("sim-ro")), [from](snmp::Session& s) {
      snmp::Pdu p;
      p.type = snmp::PduType::GetNext;
      p.varbinds.push_back({from, Value::null()});
      return s.request(std::move(p));
    });
  };
  const auto after_system = next(oid("1.3.6.1.2.1.1.7.0"));
  ASSERT_EQ(after_system.varbinds.size(), 1u);
  EXPECT_EQ(after_system.varbinds[0].oid, oid("1.3.6.1.2.1.2.1.0"));
  EXPECT_EQ(after_system.varbinds[0].value, Value::make_integer(kInterfaces));
  EXPECT_EQ(next(oid("1.3.6.1.4.1.99999.3")).varbinds.at(0).value.tag, snmp::tag::kEndOfMibView);
}

TEST_F(ResponderTest, ServesSnmpV3AuthPrivPerDeviceEngine) {
  const auto user = *snmp::usm_user_from_credentials(
      {"sim-user", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "auth-secret-1"},
       SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "priv-secret-1"}});
  for (const std::string address : {"127.9.9.1", "127.9.9.2"}) {
    const auto got = get(session(address, user), {oid("1.3.6.1.2.1.1.2.0"), counter(1)});
    ASSERT_EQ(got.varbinds.size(), 2u);
    EXPECT_EQ(got.varbinds[0].value, Value::make_oid(oid(kSysObjectId)));
    EXPECT_EQ(engines_->find(address + "|" + std::to_string(responder_->port()))->engine_id,
              Responder::engine_id(asio::ip::make_address_v4(address)));
  }
  EXPECT_EQ(responder_->poll_arrivals(asio::ip::make_address_v4("127.9.9.2")).size(), 1u);

  // The wrong privacy passphrase and an unknown user get no data.
  auto wrong_priv = user;
  wrong_priv.priv->passphrase = "priv-secret-2";
  EXPECT_THROW(get(session("127.9.9.3", wrong_priv), {counter(1)}), Error);
  auto stranger = user;
  stranger.name = "stranger";
  EXPECT_THROW(get(session("127.9.9.3", stranger), {counter(1)}), Error);
  EXPECT_TRUE(responder_->poll_arrivals(asio::ip::make_address_v4("127.9.9.3")).empty());
}

TEST_F(ResponderTest, SilencedDevicesDropEverything) {
  responder_->set_silent_share(0.5);
  std::vector<std::string> silent, loud;
  for (int i = 1; i <= 40; ++i) {
    const auto address = "127.5.0." + std::to_string(i);
    (responder_->is_silent(asio::ip::make_address_v4(address)) ? silent : loud).push_back(address);
  }
  // About half, and not a run of the first ones.
  EXPECT_GE(silent.size(), 10u);
  EXPECT_GE(loud.size(), 10u);
  const auto dropped = responder_->dropped();
  EXPECT_THROW(get(session(silent.front(), community("sim-ro")), {counter(1)}), Error);
  EXPECT_GT(responder_->dropped(), dropped);
  EXPECT_NO_THROW(get(session(loud.front(), community("sim-ro")), {counter(1)}));
  responder_->set_silent_share(0.0);
  EXPECT_NO_THROW(get(session(silent.front(), community("sim-ro")), {counter(1)}));
}

}  // namespace responder_test
}  // namespace corvantis::sim
