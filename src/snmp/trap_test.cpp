/*
 * Checks trap conversion through convert_received_trap: how the trap OID of a v1 notification is
 * derived or refused, how bindings of each value type are rendered, and how community and USM
 * identities are carried. Each test fills a Notification by hand, so no socket or decoder is
 * involved.
 */
#include "snmp/trap.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvantis::snmp {
namespace trap_test {

// v1_trap_oid is reached through the conversion, so the expected errors carry the "invalid trap
// OID: " prefix that convert_received_trap adds.
TEST(TrapOid, V1Derivation) {
  struct Case {
    const char* name;
    Oid enterprise;
    std::int64_t generic;
    std::int64_t specific;
    std::string expected;  // OID text or the error
  };
  // Generic traps 0, 2 and 5 end in 1, 3 and 6, and their enterprise is ignored. The last case
  // uses the 32-bit maximum, the smallest generic value refused as an overflow.
  const Case cases[] = {
      {"coldStart", {1, 3, 6, 1, 4, 1, 8072}, 0, 0, "1.3.6.1.6.3.1.1.5.1"},
      {"linkDown ignores enterprise", {1, 3, 6, 1, 4, 1, 9}, 2, 77, "1.3.6.1.6.3.1.1.5.3"},
      {"egpNeighborLoss", {1, 3}, 5, 0, "1.3.6.1.6.3.1.1.5.6"},
      {"enterprise specific", {1, 3, 6, 1, 4, 1, 9999, 4}, 6, 1, "1.3.6.1.4.1.9999.4.0.1"},
      {"enterprise specific 3", {1, 3, 6, 1, 4, 1, 9999}, 6, 3, "1.3.6.1.4.1.9999.0.3"},
      {"negative specific", {1, 3, 6, 1, 4, 1, 9999}, 6, -1, "invalid trap OID: specific_trap cannot be negative"},
      {"negative generic", {1, 3}, -2, 0, "invalid trap OID: generic_trap cannot be negative"},
      {"generic overflow", {1, 3}, std::numeric_limits<std::int32_t>::max(), 0,
       "invalid trap OID: generic_trap overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notification n;
    n.kind = NotificationKind::V1Trap;
    n.security_name = "public";
    n.v1 = TrapV1Fields{c.enterprise, "\x7f\0\0\1", c.generic, c.specific, 42};
    n.uptime = 42;
    auto r = convert_received_trap(n);
    // One string holds either outcome, so a success where an error is expected fails with both
    // texts shown.
    EXPECT_EQ(r ? r->trap_oid : r.error(), c.expected);
  }
}

TEST(TrapConversion, ValuesAuthAndSkippedBindings) {
  Notification n;
  n.kind = NotificationKind::V2cTrap;
  // The octet 0xFF cannot occur in UTF-8, so it must come out as the replacement character U+FFFD,
  // whose encoding is EF BF BD.
  n.security_name = std::string("pub\xFFlic");
  n.trap_oid = {1, 3, 6, 1, 6, 3, 1, 1, 5, 3};
  n.uptime = 1234;
  n.source = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 3000);
  // The fifteen bindings give thirteen entries: 1.12 carries an exception and is skipped, and the
  // two values for 1.1 collapse into one.
  n.varbinds = {
      {{1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 3}, Value::make_integer(3)},
      {{1, 1}, Value::make_integer(-5)},
      {{1, 2}, Value::make_unsigned(tag::kCounter32, 4000000000)},
      {{1, 3}, Value::make_unsigned(tag::kCounter64, std::numeric_limits<std::uint64_t>::max())},
      {{1, 4}, Value::make_unsigned(tag::kGauge32, 7)},
      {{1, 5}, Value::make_unsigned(tag::kTimeTicks, 99)},
      {{1, 6}, Value::make_octets(tag::kOctetString, "up")},
      {{1, 7}, Value::make_octets(tag::kOctetString, std::string("\x00\x1b\xfe", 3))},
      {{1, 8}, Value::make_octets(tag::kIpAddress, std::string("\xc0\x00\x02\x01", 4))},
      {{1, 9}, Value::make_oid({1, 3, 6, 1})},
      {{1, 10}, Value::null()},
      {{1, 11}, Value::make_octets(0x49, "odd")},  // a tag the engine does not know
      {{1, 12}, Value::exception(tag::kNoSuchInstance)},
      {{1, 13}, Value::make_octets(tag::kOpaque, std::string("\x0a\xff", 2))},
      {{1, 1}, Value::make_integer(6)},  // the later binding of one OID wins
  };
  auto r = convert_received_trap(n);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->trap_oid, "1.3.6.1.6.3.1.1.5.3");
  EXPECT_EQ(r->auth, TrapAuth(TrapCommunity{"pub\xEF\xBF\xBDlic"}));
  EXPECT_EQ(r->uptime, 1234u);
  EXPECT_EQ(r->source, n.source);
  // The octet strings show the rendering rule at work: "up" stays text, while 00 1b fe is not
  // printable and turns into colon-separated hex. The Counter64 maximum wraps to -1, whereas
  // 4000000000 fits the signed 64-bit type and stays positive. Null and the unknown tag both end
  // as false, unlike the exception, which has no entry at all.
  const std::map<std::string, MetricValue> expected{
      {"1.3.6.1.2.1.2.2.1.1.3", std::int64_t{3}},
      {"1.1", std::int64_t{6}},
      {"1.2", std::int64_t{4000000000}},
      {"1.3", std::int64_t{-1}},
      {"1.4", std::int64_t{7}},
      {"1.5", std::int64_t{99}},
      {"1.6", std::string("up")},
      {"1.7", std::string("00:1b:fe")},
      {"1.8", std::string("192.0.2.1")},
      {"1.9", std::string("1.3.6.1")},
      {"1.10", false},
      {"1.11", false},
      {"1.13", std::string("0a:ff")},
  };
  EXPECT_EQ(r->varbinds, expected);
}

// The level is set to something other than the field's default, so a conversion that failed to
// copy it would be noticed.
TEST(TrapConversion, V3CarriesUserAndLevel) {
  Notification n;
  n.kind = NotificationKind::V3Inform;
  n.security_name = "monitor";
  n.security_level = SecurityLevel::AuthPriv;
  n.trap_oid = {1, 3, 6, 1, 4, 1, 1};
  auto r = convert_received_trap(n);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->auth, TrapAuth(TrapUsm{"monitor", SecurityLevel::AuthPriv}));
  EXPECT_TRUE(r->varbinds.empty());
}

}  // namespace trap_test
}  // namespace corvantis::snmp
