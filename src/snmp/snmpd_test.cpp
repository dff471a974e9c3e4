// Interoperability with net-snmp's snmpd, started by scripts/test-services.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>

#include "snmp/client.hpp"
#include "snmp/table.hpp"
#include "snmp/test_support.hpp"
#include "testkit/services.hpp"

namespace corvantis::snmp {
namespace snmpd_test {

using testing::run;

constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kSysUpTime = "1.3.6.1.2.1.1.3.0";
constexpr const char* kSysContact = "1.3.6.1.2.1.1.4.0";
constexpr const char* kSysLocation = "1.3.6.1.2.1.1.6.0";

SnmpTarget target_for(const std::string& service, SnmpAuth auth) {
  SnmpTarget t;
  auto colon = service.rfind(':');
  t.addr = service.substr(0, colon);
  t.port = static_cast<std::uint16_t>(std::stoi(service.substr(colon + 1)));
  t.auth = std::move(auth);
  // Generous: the cases whose subject is a timeout set their own short limit.
  t.timeout_ms = 5000;
  t.retries = 1;
  return t;
}

SnmpV3Credentials v3(std::string user, std::optional<SnmpAuthProtocol> auth,
                     std::optional<SnmpPrivProtocol> priv = std::nullopt) {
  SnmpV3Credentials c;
  c.user = std::move(user);
  if (auth) c.auth = SnmpV3AuthCreds{*auth, "authpass123"};
  if (priv) c.priv_ = SnmpV3PrivCreds{*priv, "privpass123"};
  return c;
}

TEST(Snmpd, CommunityGetGetManyAndWalk) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", service);
  boost::asio::io_context io;
  auto client = make_snmp_client();
  for (auto version : {SnmpVersion::V1, SnmpVersion::V2c}) {
    SCOPED_TRACE(as_str(version));
    const auto target = target_for(service, SnmpCommunity{version, "public"});
    EXPECT_EQ(run(io, client->get(target, kSysLocation)), SnmpValue(SnmpValue::Text{"corvantis test lab"}));
    EXPECT_TRUE(std::holds_alternative<SnmpValue::TimeTicks>(run(io, client->get(target, kSysUpTime)).value));

    // Twelve OIDs span two requests; the order of the answers is the order asked.
    std::vector<std::string> oids;
    for (int i = 0; i < 6; ++i) {
      oids.push_back(kSysContact);
      oids.push_back(kSysLocation);
    }
    auto outcomes = run(io, client->get_many(target, oids));
    ASSERT_EQ(outcomes.size(), oids.size());
    for (std::size_t i = 0; i < oids.size(); ++i) {
      ASSERT_TRUE(outcomes[i]) << outcomes[i].error();
      EXPECT_EQ(*outcomes[i], SnmpValue(SnmpValue::Text{i % 2 ? "corvantis test lab" : "ops@example.net"}));
    }

    auto system = run(io, client->walk(target, "1.3.6.1.2.1.1"));
    ASSERT_GE(system.size(), 7u);
    EXPECT_EQ(system.front().first, "1.3.6.1.2.1.1.1.0");
    for (std::size_t i = 1; i < system.size(); ++i) EXPECT_LT(*parse_oid(system[i - 1].first), *parse_oid(system[i].first));
    for (const auto& [oid, value] : system) EXPECT_TRUE(oid.starts_with("1.3.6.1.2.1.1.")) << oid;
  }
  // The agent also listens on ::1; the session then binds the IPv6 wildcard address.
  auto v6 = target_for(service, SnmpCommunity{});
  v6.addr = "::1";
  EXPECT_EQ(run(io, client->get(v6, kSysLocation)), SnmpValue(SnmpValue::Text{"corvantis test lab"}));
}

TEST(Snmpd, MissingObjectsAndEndOfMib) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", service);
  boost::asio::io_context io;
  auto client = make_snmp_client();
  // A batch where one OID does not exist, or one OID text does not parse: values for the
  // others, the error for that one alone. A v1 agent answers noSuchName for the whole
  // request, so the OIDs are then asked for one by one.
  const std::string unparsable = "invalid OID 1.3.6.x: sub-identifier \"x\" is not a decimal number";
  struct Case {
    SnmpVersion version;
    std::vector<std::string> oids;
    std::string error;
  };
  const Case cases[] = {
      {SnmpVersion::V1, {kSysLocation, "1.3.6.1.2.1.1.99.0", kSysContact},
       "agent answered error-status noSuchName (2) at index 1"},
      {SnmpVersion::V2c, {kSysLocation, "1.3.6.1.2.1.1.99.0", kSysContact},
       "noSuchObject: this OID is not present in the device's MIB view"},
      {SnmpVersion::V1, {kSysLocation, "1.3.6.x", kSysContact}, unparsable},
      {SnmpVersion::V2c, {kSysLocation, "1.3.6.x", kSysContact}, unparsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(as_str(c.version)) + " " + c.oids[1]);
    auto outcomes = run(io, client->get_many(target_for(service, SnmpCommunity{c.version, "public"}), c.oids));
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
    EXPECT_EQ(*outcomes[0], SnmpValue(SnmpValue::Text{"corvantis test lab"}));
    ASSERT_FALSE(outcomes[1]);
    EXPECT_EQ(outcomes[1].error(), c.error);
    ASSERT_TRUE(outcomes[2]) << outcomes[2].error();
    EXPECT_EQ(*outcomes[2], SnmpValue(SnmpValue::Text{"ops@example.net"}));
  }
  // A walk beyond the last object ends empty, for v1 (noSuchName) and v2c (endOfMibView).
  for (auto version : {SnmpVersion::V1, SnmpVersion::V2c}) {
    auto t = target_for(service, SnmpCommunity{version, "public"});
    EXPECT_TRUE(run(io, client->walk(t, "2.25.1")).empty()) << as_str(version);
  }
  // A wrong community is never answered.
  auto wrong = target_for(service, SnmpCommunity{SnmpVersion::V2c, "nope"});
  wrong.timeout_ms = 100;
  try {
    run(io, client->get(wrong, kSysDescr));
    FAIL() << "a wrong community was answered";
  } catch (const SnmpError& e) {
    EXPECT_EQ(e.message(), "timeout: no response from " + wrong.addr + ":" + std::to_string(wrong.port) +
                               " after 2 attempts");
  }
}

TEST(Snmpd, IfTableWalkAssemblesRows) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", service);
  boost::asio::io_context io;
  auto client = make_snmp_client();
  for (auto auth : {SnmpAuth{SnmpCommunity{SnmpVersion::V1, "public"}},
                    SnmpAuth{SnmpCommunity{SnmpVersion::V2c, "public"}},
                    SnmpAuth{v3("priv-sha-aes", SnmpAuthProtocol::Sha1, SnmpPrivProtocol::Aes128)}}) {
    const auto target = target_for(service, auth);
    auto rows = run(io, walk_snmp_table(*client, target, "1.3.6.1.2.1.2.2.1",
                                        {{"ifDescr", "2"}, {"ifOperStatus", "8"}}));
    ASSERT_FALSE(rows.empty());
    auto lo = std::find_if(rows.begin(), rows.end(), [](const MetricTableRow& r) {
      auto it = r.fields.find("ifDescr");
      return it != r.fields.end() && it->second == MetricValue{std::string("lo")};
    });
    ASSERT_NE(lo, rows.end());
    EXPECT_EQ(lo->fields.size(), 2u);
    EXPECT_EQ(lo->fields.at("ifOperStatus"), MetricValue{std::int64_t{1}});

    auto all = run(io, walk_snmp_table(*client, target, "1.3.6.1.2.1.2.2.1", {}));
    ASSERT_EQ(all.size(), rows.size());
    EXPECT_EQ(all.front().fields.at("2"), rows.front().fields.at("ifDescr"));
    EXPECT_GE(all.front().fields.size(), 10u);
  }
}

// Walking subtrees side by side gives what walking each alone gives: subtrees of different
// lengths (the ifTable's columns, the descriptions of the sysORTable, an empty one, one past
// the end of the MIB), also when a subtree ends long before the others, in every version.
// (Only subtrees whose values stand still between two walks.)
TEST(Snmpd, ColumnsWalkedSideBySideMatchSeparateWalks) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", service);
  boost::asio::io_context io;
  auto client = make_snmp_client();
  const std::vector<std::string> roots{"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.1.9.1.3", "1.3.6.1.2.1.2.2.1.99",
                                       "1.3.6.1.2.1.2.2.1.8", "1.3.6.1.2.1.1.5",    "2.25.1",
                                       "1.3.6.1.2.1.4.20.1.1"};
  for (auto auth : {SnmpAuth{SnmpCommunity{SnmpVersion::V1, "public"}},
                    SnmpAuth{SnmpCommunity{SnmpVersion::V2c, "public"}},
                    SnmpAuth{v3("priv-sha-aes", SnmpAuthProtocol::Sha1, SnmpPrivProtocol::Aes128)}}) {
    const auto target = target_for(service, auth);
    const auto together = run(io, client->walk_columns(target, roots));
    ASSERT_EQ(together.size(), roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const auto alone = run(io, client->walk(target, roots[i]));
      EXPECT_EQ(together[i], alone) << roots[i];
    }
    EXPECT_GE(together[1].size(), 5u) << "the sysORTable's descriptions";
    EXPECT_TRUE(together[2].empty());
    EXPECT_TRUE(together[5].empty());

    // Named by their indexes, the same varbinds: the client's own way and the one derived from
    // the whole OIDs' texts agree, also for indexes of several arcs (the address table's);
    // a root written with a leading dot prefixes no OID's text either way.
    auto indexed_roots = roots;
    indexed_roots.push_back("." + roots[0]);
    const auto indexes = run(io, client->walk_column_indexes(target, indexed_roots));
    const auto derived = run(io, client->SnmpClient::walk_column_indexes(target, indexed_roots));
    EXPECT_EQ(indexes, derived);
    ASSERT_EQ(indexes.size(), indexed_roots.size());
    EXPECT_EQ(indexes[0].size(), together[0].size());
    ASSERT_FALSE(indexes[6].empty());
    EXPECT_EQ(std::count(indexes[6].front().first.begin(), indexes[6].front().first.end(), '.'), 3);
    EXPECT_TRUE(indexes.back().empty());
  }
}

TEST(Snmpd, UsmEveryAuthAndPrivProtocol) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", service);
  using A = SnmpAuthProtocol;
  using P = SnmpPrivProtocol;
  struct Case {
    std::string user;
    std::optional<A> auth;
    std::optional<P> priv;
  };
  // The Blumenthal and Reeder variants differ only where the hash is shorter than the key;
  // those pairs are all here, and each variant is checked against a user of the other kind.
  const Case cases[] = {
      {"noauth", std::nullopt, std::nullopt},
      {"auth-md5", A::Md5, std::nullopt},
      {"auth-sha", A::Sha1, std::nullopt},
      {"auth-sha224", A::Sha224, std::nullopt},
      {"auth-sha256", A::Sha256, std::nullopt},
      {"auth-sha384", A::Sha384, std::nullopt},
      {"auth-sha512", A::Sha512, std::nullopt},
      {"priv-md5-des", A::Md5, P::Des},
      {"priv-sha-des", A::Sha1, P::Des},
      {"priv-sha-aes", A::Sha1, P::Aes128},
      {"priv-sha256-aes", A::Sha256, P::Aes128},
      {"priv-md5-aes192", A::Md5, P::Aes192Blumenthal},
      {"priv-md5-aes192c", A::Md5, P::Aes192Reeder},
      {"priv-md5-aes256", A::Md5, P::Aes256Blumenthal},
      {"priv-md5-aes256c", A::Md5, P::Aes256Reeder},
      {"priv-sha-aes192", A::Sha1, P::Aes192Blumenthal},
      {"priv-sha-aes192c", A::Sha1, P::Aes192Reeder},
      {"priv-sha-aes256", A::Sha1, P::Aes256Blumenthal},
      {"priv-sha-aes256c", A::Sha1, P::Aes256Reeder},
      {"priv-sha224-aes256", A::Sha224, P::Aes256Blumenthal},
      {"priv-sha224-aes256c", A::Sha224, P::Aes256Reeder},
      {"priv-sha512-aes256", A::Sha512, P::Aes256Blumenthal},
      {"priv-sha256-aes256c", A::Sha256, P::Aes256Reeder},
  };
  boost::asio::io_context io;
  auto client = make_snmp_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto target = target_for(service, v3(c.user, c.auth, c.priv));
    try {
      EXPECT_EQ(run(io, client->get(target, kSysLocation)), SnmpValue(SnmpValue::Text{"corvantis test lab"}));
      std::vector<std::string> oids{kSysContact, kSysLocation};
      auto many = run(io, client->get_many(target, oids));
      ASSERT_TRUE(many[0] && many[1]);
      EXPECT_EQ(run(io, client->walk(target, "1.3.6.1.2.1.1")).size(),
                run(io, client->walk(target_for(service, SnmpCommunity{}), "1.3.6.1.2.1.1")).size());
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
    }
  }
  // The other key-extension variant yields another key: the agent cannot decrypt, so no answer.
  const Case swapped[] = {
      {"priv-md5-aes192c", A::Md5, P::Aes192Blumenthal},
      {"priv-sha-aes256", A::Sha1, P::Aes256Reeder},
      {"priv-sha224-aes256c", A::Sha224, P::Aes256Blumenthal},
  };
  for (const auto& c : swapped) {
    SCOPED_TRACE(c.user);
    auto target = target_for(service, v3(c.user, c.auth, c.priv));
    target.timeout_ms = 200;
    target.retries = 0;
    EXPECT_THROW(run(io, client->get(target, kSysLocation)), SnmpError);
  }
}

TEST(Snmpd, UsmFailuresAndDiscoveryPerClient) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPD", service);
  boost::asio::io_context io;
  auto client = std::make_shared<UdpSnmpClient>();
  auto ok = target_for(service, v3("priv-sha-aes", SnmpAuthProtocol::Sha1, SnmpPrivProtocol::Aes128));
  run(io, client->get(ok, kSysDescr));
  run(io, client->get(ok, kSysDescr));
  run(io, client->walk(ok, "1.3.6.1.2.1.1"));
  EXPECT_EQ(client->engine_cache().discoveries(), 1u);
  auto other = std::make_shared<UdpSnmpClient>();
  run(io, other->get(ok, kSysDescr));
  EXPECT_EQ(other->engine_cache().discoveries(), 1u);

  auto expect_error = [&](SnmpTarget t, std::string_view text) {
    try {
      run(io, client->get(t, kSysDescr));
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const SnmpError& e) {
      EXPECT_EQ(e.message(), text);
    }
  };
  auto wrong_pass = ok;
  std::get<SnmpV3Credentials>(wrong_pass.auth).auth->passphrase = "wrongpass123";
  expect_error(wrong_pass, "SNMPv3 report: authentication failed, wrong digest (usmStatsWrongDigests)");
  expect_error(target_for(service, v3("nobody", SnmpAuthProtocol::Sha1)),
               "SNMPv3 report: unknown user name (usmStatsUnknownUserNames)");
  // A user asking above its configured level.
  expect_error(target_for(service, v3("auth-sha", SnmpAuthProtocol::Sha1, SnmpPrivProtocol::Aes128)),
               "SNMPv3 report: unsupported security level (usmStatsUnsupportedSecLevels)");
}

}  // namespace snmpd_test
}  // namespace corvantis::snmp

namespace corvantis::snmp {
namespace snmpd_test {

// 3DES-EDE privacy (Reeder key extension) against snmpsim, which serves its data under the
// context name "public".
TEST(Snmpsim, TripleDesPrivacy) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPSIM", service);
  boost::asio::io_context io;
  const auto colon = service.rfind(':');
  for (auto [name, auth] : {std::pair{"des3-sha", SnmpAuthProtocol::Sha1}, std::pair{"des3-md5", SnmpAuthProtocol::Md5}}) {
    SCOPED_TRACE(name);
    SessionOptions options;
    options.agent = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(service.substr(0, colon)),
                                                   static_cast<std::uint16_t>(std::stoi(service.substr(colon + 1))));
    options.security = UsmUser{name, SnmpV3AuthCreds{auth, "authpass123"},
                               SnmpV3PrivCreds{SnmpPrivProtocol::Des3, "privpass123"}};
    options.timeout = std::chrono::milliseconds(2000);
    options.retries = 1;
    options.engines = std::make_shared<EngineCache>();
    options.keys = std::make_shared<UsmKeyCache>();
    options.context_name = "public";
    Session session(io.get_executor(), options);
    const Oid sys_name = *parse_oid("1.3.6.1.2.1.1.5.0");
    auto result = testing::run(io, session.get(std::vector<Oid>{sys_name}));
    ASSERT_EQ(result.varbinds.size(), 1u);
    EXPECT_TRUE(result.anomalies.empty());
    EXPECT_EQ(result.varbinds[0].value, Value::make_octets(tag::kOctetString, "sim-agent"));
  }
}

// A recorded device in snmpsim's v2c layout: the columns of its interface table walked side
// by side, three, five and seven at a time (GETBULKs of as many varbinds), give what walking
// each column alone gives, and assemble into the table's 59 rows, two of which (stack
// sub-ports) have neither an MTU nor octet counters.
TEST(Snmpsim, RecordedSwitchTableWalkedSeveralColumnsAtATime) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SNMPSIM_RECORDED", service);
  boost::asio::io_context io;
  auto client = make_snmp_client();
  const auto target = target_for(service, SnmpCommunity{SnmpVersion::V2c, "cisco-3750"});
  // In name order, which is the order they are walked in.
  const std::vector<std::pair<std::string, std::string>> columns{
      {"ifAdminStatus", "7"}, {"ifDescr", "2"},  {"ifInOctets", "10"}, {"ifMtu", "4"},
      {"ifOperStatus", "8"},  {"ifSpeed", "5"},  {"ifType", "3"}};
  const std::set<std::string> gappy{"ifInOctets", "ifMtu"};
  for (const std::size_t n : {3u, 5u, 7u}) {
    SCOPED_TRACE(n);
    const std::map<std::string, std::string> some(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::string> roots;
    std::size_t gaps = 0;
    for (const auto& [name, sub] : some) {
      roots.push_back("1.3.6.1.2.1.2.2.1." + sub);
      gaps += gappy.count(name);
    }
    const auto together = run(io, client->walk_columns(target, roots));
    ASSERT_EQ(together.size(), n);
    std::size_t i = 0;
    for (const auto& [name, sub] : some) {
      EXPECT_EQ(together[i].size(), gappy.contains(name) ? 57u : 59u) << name;
      EXPECT_EQ(together[i], run(io, client->walk(target, roots[i]))) << name;
      ++i;
    }
    const auto rows = run(io, walk_snmp_table(*client, target, "1.3.6.1.2.1.2.2.1", some));
    ASSERT_EQ(rows.size(), 59u);
    EXPECT_EQ(rows.front().index, "1");
    EXPECT_EQ(rows.back().index, "14501");
    for (const auto& row : rows) {
      const bool stack_sub_port = row.index == "5186" || row.index == "5187";
      EXPECT_EQ(row.fields.size(), stack_sub_port ? n - gaps : n) << row.index;
    }
    const auto port = std::find_if(rows.begin(), rows.end(), [](const MetricTableRow& r) { return r.index == "11001"; });
    ASSERT_NE(port, rows.end());
    EXPECT_EQ(port->fields.at("ifDescr"), MetricValue{std::string("FastEthernet3/0/1")});
  }
}

}  // namespace snmpd_test
}  // namespace corvantis::snmp
