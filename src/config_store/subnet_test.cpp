/*
 * Pins the subnet functions to exact results: which address texts parse, which host addresses a
 * block gives, the full wording of refusals, and which subnet a lookup picks. Several tests walk a
 * table of cases and print the failing input. Expected addresses are mostly written as text and
 * converted by the local ip helper, so they rest on parse_ipv4_strict, which the first test checks
 * against a hexadecimal constant.
 */
#include "config_store/subnet.hpp"

#include <gtest/gtest.h>

namespace corvantis::config_store {
namespace subnet_test {

// Reports a bad literal without stopping the test, since a fatal assertion cannot be used in a
// function that returns a value; the caller then goes on with 0.
Ipv4 ip(std::string_view text) {
  auto a = parse_ipv4_strict(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(0);
}

TEST(Subnet, StrictAddressParser) {
  for (std::string_view good : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.100.200"})
    EXPECT_TRUE(parse_ipv4_strict(good).has_value()) << good;
  // Near misses for the parser's checks: leading zeros, a part over 255, text before or after, too
  // few or too many parts, an empty part, a sign.
  for (std::string_view bad : {"10.0.0.01", "10.0.0.256", "10.0.0.1/24", " 10.0.0.1", "10.0.0.1 ", "10.0.0",
                               "10.0.0.1.2", "::1", "", "24", "/24", "1..2.3", "0010.0.0.1", "+1.0.0.1"})
    EXPECT_FALSE(parse_ipv4_strict(bad).has_value()) << bad;
  // 192 is C0, 168 is A8, 1 is 01 and 77 is 4D, so the first part must land in the top byte.
  EXPECT_EQ(ip("192.168.1.77"), 0xC0A8014Du);
  EXPECT_EQ(format_ipv4(0xC0A8014Du), "192.168.1.77");
}

TEST(Subnet, ExpansionLeavesOutNetworkAndBroadcastUpToSlash30) {
  // The address given lies inside the block, so the network must come from the mask: 256 addresses
  // less two leaves 254.
  auto c = expand_subnet("192.168.1.77", "255.255.255.0");
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_EQ(c->size(), 254u);
  EXPECT_EQ(c->front(), ip("192.168.1.1"));
  EXPECT_EQ(c->back(), ip("192.168.1.254"));
  EXPECT_TRUE(std::is_sorted(c->begin(), c->end()));

  // The small blocks where the rule changes: /30 keeps the middle two of four, /31 keeps both, /32
  // keeps its one address.
  EXPECT_EQ(expand_subnet("10.0.0.6", "255.255.255.252").value(), (std::vector<Ipv4>{ip("10.0.0.5"), ip("10.0.0.6")}));
  EXPECT_EQ(expand_subnet("10.0.0.4", "255.255.255.254").value(), (std::vector<Ipv4>{ip("10.0.0.4"), ip("10.0.0.5")}));
  EXPECT_EQ(expand_subnet("10.0.0.9", "255.255.255.255").value(), (std::vector<Ipv4>{ip("10.0.0.9")}));
  // A /16 is exactly 65536 addresses, the largest block the cap lets through; the cap is compared
  // before the two ends are dropped.
  auto b = expand_subnet("172.16.9.9", "255.255.0.0");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 65534u);
  EXPECT_EQ(b->front(), ip("172.16.0.1"));
  EXPECT_EQ(b->back(), ip("172.16.255.254"));
}

TEST(Subnet, ErrorTextsInCheckOrder) {
  struct Case {
    std::string_view ip, mask, message;
  };
  // The first two cases parse and fail on size. The last has both texts bad and shows that the ip
  // is reported first.
  const Case cases[] = {
      {"10.0.0.0", "255.254.0.0",
       "subnet 10.0.0.0/15 expands to 131072 addresses, over the 65536 cap \xE2\x80\x94 split it into smaller ranges"},
      {"10.0.0.0", "0.0.0.0",
       "subnet 10.0.0.0/0 expands to 4294967296 addresses, over the 65536 cap \xE2\x80\x94 split it into smaller "
       "ranges"},
      {"10.0.0.1", "255.0.255.0", "invalid subnet mask '255.0.255.0': bits are not a contiguous run of 1s followed by 0s"},
      {"10.0.0.1", "24", "invalid subnet mask '24': invalid IPv4 address syntax"},
      {"10.0.0.1", "/24", "invalid subnet mask '/24': invalid IPv4 address syntax"},
      {"10.0.0.01", "255.255.255.0", "invalid subnet ip '10.0.0.01': invalid IPv4 address syntax"},
      {" 10.0.0.1", "255.255.255.0", "invalid subnet ip ' 10.0.0.1': invalid IPv4 address syntax"},
      {"10.0.0.1/24", "bogus", "invalid subnet ip '10.0.0.1/24': invalid IPv4 address syntax"},
  };
  for (const auto& c : cases) {
    auto r = expand_subnet(c.ip, c.mask);
    ASSERT_FALSE(r.has_value()) << c.ip << " " << c.mask;
    EXPECT_EQ(r.error(), c.message);
  }
  // Containment has no size limit but shares the parse errors.
  EXPECT_EQ(subnet_contains(0, "10.0.0.01", "x").error(), "invalid subnet ip '10.0.0.01': invalid IPv4 address syntax");
  EXPECT_EQ(subnet_contains(0, "10.0.0.1", "255.0.255.0").error(),
            "invalid subnet mask '255.0.255.0': bits are not a contiguous run of 1s followed by 0s");
  EXPECT_EQ(subnet_target_ip_error("10.0.0.256"), "invalid ip '10.0.0.256': invalid IPv4 address syntax");
  EXPECT_EQ(subnet_target_ip_error("10.0.0.255"), std::nullopt);
}

TEST(Subnet, ContainmentCoversTheWholeBlock) {
  struct Case {
    std::string_view address, ip, mask;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0", "10.0.0.77", "255.255.255.0", true},   {"10.0.0.255", "10.0.0.77", "255.255.255.0", true},
      {"10.0.1.0", "10.0.0.77", "255.255.255.0", false},  {"10.0.0.9", "10.0.0.9", "255.255.255.255", true},
      {"10.0.0.8", "10.0.0.9", "255.255.255.255", false}, {"203.0.113.5", "10.0.0.0", "0.0.0.0", true},
      {"11.0.0.0", "10.0.0.0", "255.0.0.0", false},       {"10.255.255.255", "10.1.2.3", "255.0.0.0", true},
  };
  for (const auto& c : cases) {
    auto r = subnet_contains(ip(c.address), c.ip, c.mask);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.inside) << c.address << " in " << c.ip << "/" << c.mask;
  }
}

// Has the ip and mask that find_subnet_spec reads, plus a port by which the test tells which entry
// was copied.
struct SubnetFixture {
  std::string ip, mask;
  int port = 161;
};
struct ConfigFixture {
  bool enabled = true;
  std::vector<SubnetFixture> subnets;
};

TEST(Subnet, FindSubnetSpecTakesTheFirstContainingSubnet) {
  // The ports number the entries. Entry 1 has a broken mask, so reaching entry 2 shows that a bad
  // subnet is skipped and does not end the search.
  const std::vector<ConfigFixture> configs{
      {false, {{"10.0.0.0", "255.0.255.0", 1}, {"10.1.0.0", "255.255.0.0", 2}}},
      {true, {{"10.1.2.0", "255.255.255.0", 3}, {"192.168.0.0", "255.255.255.0", 4}}},
  };
  struct Case {
    std::string_view address;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"10.1.2.3", 2},           // first match wins over the narrower later subnet; disabled searched too
      {"192.168.0.255", 4},      // containment includes the broadcast address
      {"172.16.0.1", std::nullopt},
      {"10.1.2.03", std::nullopt},  // not an address text
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_subnet_spec(configs, c.address);
    EXPECT_EQ(found ? std::optional<int>(found->port) : std::nullopt, c.port) << c.address;
  }
}

}  // namespace subnet_test
}  // namespace corvantis::config_store
