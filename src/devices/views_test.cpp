/*
 * Tests the helpers behind the device list purely in memory: reading addresses, network
 * membership, text search, filtering, sorting and the JSON text. Three of the four tests walk
 * tables of inputs and expected results, so a new rule is usually one more row. The builders view
 * and row fill just the fields that the list test compares, and ips reduces a result to its
 * addresses, so that one comparison covers both content and order. The last test passes a device
 * through compose_view and compares the written text byte for byte.
 */
#include "devices/views.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

namespace corvantis::devices {
namespace views_test {

// The two readers part on spelling: leading zeros, an octet of four digits and a single plus sign
// are read by the lenient one and refused by the strict one. Zeros do not mean octal, so "010" is
// 10 and the first octet is 0x0a. Both refuse an octet above 255, an empty octet and any count of
// octets other than four.
TEST(DeviceAddresses, LenientStrictAndNetworkReading) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> lenient, strict;
  };
  const Case cases[] = {
      {"10.0.0.1", 0x0a000001, 0x0a000001},  {"010.0.0.1", 0x0a000001, std::nullopt},
      {"+10.0.0.1", 0x0a000001, std::nullopt}, {"10.0.0.256", std::nullopt, std::nullopt},
      {"10.0.0", std::nullopt, std::nullopt},  {"10.0.0.1.2", std::nullopt, std::nullopt},
      {"10..0.1", std::nullopt, std::nullopt}, {"::1", std::nullopt, std::nullopt},
      {"0.0.0.0", 0, 0},                       {"10.0.0.0001", 0x0a000001, std::nullopt},
      {"++1.0.0.1", std::nullopt, std::nullopt}, {"255.255.255.255", 0xffffffff, 0xffffffff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ipv4(c.text), c.lenient) << c.text;
    EXPECT_EQ(parse_ipv4_strict(c.text), c.strict) << c.text;
  }
  // The bytes 0a, 00, 01, 05 become the octets from the highest down; the unequal last two would
  // expose a swapped order.
  EXPECT_EQ(format_ipv4(0x0a000105), "10.0.1.5");

  struct Net {
    std::string_view ip, cidr;
    bool in;
  };
  const Net nets[] = {
      {"10.0.0.7", "10.0.0.0/24", true},   {"10.0.1.7", "10.0.0.5/24", false}, {"10.0.0.7", "10.0.0.5/24", true},
      {"192.168.1.1", "10.0.0.0/0", true},  {"10.0.0.7", "10.0.0.7/32", true}, {"10.0.0.8", "10.0.0.7/32", false},
      {"10.0.0.7", "10.0.0.0/33", false},  {"10.0.0.7", "10.0.0.0", false},   {"host", "10.0.0.0/0", false},
      {"10.0.0.7", "10.0.0.0/+24", true},  {"10.0.0.7", "10.0.0.0/", false},  {"10.255.0.1", "10.0.0.0/8", true},
  };
  for (const auto& n : nets) EXPECT_EQ(ip_in_cidr(n.ip, n.cidr), n.in) << n.ip << " in " << n.cidr;
}

TEST(DeviceSearch, ValuesMatchByTheirPlainText) {
  // One row with one column: the cell's text is searched, but neither the row index "idx-9" nor
  // the column name "Name" is, as the last rows below show.
  MetricValue table{MetricValue::Table{MetricTableRow{"idx-9", {{"Name", MetricValue{std::string("GigabitEthernet")}}}}}};
  struct Case {
    MetricValue value;
    std::string_view needle;
    bool hit;
  };
  // A match is a substring of the value's plain text, so "-4" hits -42 and "als" hits false.
  // Numbers carry no trailing ".0" and no exponent: 1e20 is spelled out in full. The needles here
  // are already lower case; trimming and lowering a typed search are tested through matches in the
  // list test.
  const Case cases[] = {
      {MetricValue{3.0}, "3", true},          {MetricValue{3.0}, "3.0", false},
      {MetricValue{1.5}, "1.5", true},        {MetricValue{1e20}, "100000000000000000000", true},
      {MetricValue{std::int64_t{-42}}, "-4", true}, {MetricValue{std::string("TRUE story")}, "true", true},
      {MetricValue{true}, "true", true},      {MetricValue{false}, "true", false},
      {MetricValue{false}, "als", true},      {table, "gigabit", true},
      {table, "idx", false},                  {table, "name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_matches(c.value, c.needle), c.hit) << c.needle;
}

// The discovery time is given as seconds after the epoch, so small integers are enough to fix the
// order by DiscoveredAt.
DeviceView view(std::string ip, std::optional<std::string> profile, int discovered, std::vector<MetricRowView> metrics = {}) {
  DeviceView v;
  v.device.facts.ip = std::move(ip);
  v.device.profile = std::move(profile);
  v.device.discovered_at = TimePoint{} + std::chrono::seconds(discovered);
  v.metrics = std::move(metrics);
  return v;
}

// A row with no value but an error text stands for a metric whose poll failed, which the last
// filter case below looks for.
MetricRowView row(std::string name, std::optional<MetricValue> value, std::optional<std::string> error = std::nullopt) {
  MetricRowView r;
  r.metric.name = std::move(name);
  r.metric.value = std::move(value);
  r.metric.error = std::move(error);
  return r;
}

std::vector<std::string> ips(const std::vector<DeviceView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.device.facts.ip);
  return out;
}

TEST(DeviceList, FiltersAndOrdersInMemory) {
  // The order here matters: filters must keep it, and sorts fall back on it for ties. Two entries
  // are host names rather than addresses, two have no profile, and "core" and "Core" differ only
  // in case.
  const std::vector<DeviceView> all = {
      view("10.0.0.10", "core", 3, {row("temp", MetricValue{3.0})}),
      view("host-b", std::nullopt, 1, {row("sys", MetricValue{std::string("Up TRUE")})}),
      view("9.0.0.1", "Core", 2, {row("cpu", std::nullopt, std::string("timeout"))}),
      view("host-a", std::nullopt, 5),
      view("10.0.0.9", "edge", 4, {row("flag", MetricValue{true})}),
  };
  using V = std::vector<std::string>;
  struct Case {
    DeviceFilter filter;
    V kept;
  };
  // Search ignores case, so "core" finds both spellings, while the profile filter is exact and
  // finds one. An empty profile filter keeps everything, even devices without a profile. A network
  // filter drops host names, even with prefix 0, and one without a prefix keeps nothing rather
  // than being ignored. The final flag keeps devices that have a metric error.
  const Case cases[] = {
      {{}, {"10.0.0.10", "host-b", "9.0.0.1", "host-a", "10.0.0.9"}},
      {{std::string("  TRUE "), {}, {}, false}, {"host-b", "10.0.0.9"}},
      {{std::string("core"), {}, {}, false}, {"10.0.0.10", "9.0.0.1"}},
      {{std::string("3"), {}, {}, false}, {"10.0.0.10"}},  // the float 3.0 reads "3"
      {{std::string("10.0"), {}, {}, false}, {"10.0.0.10", "10.0.0.9"}},
      {{{}, std::string("core"), {}, false}, {"10.0.0.10"}},
      {{{}, std::string(""), {}, false}, {"10.0.0.10", "host-b", "9.0.0.1", "host-a", "10.0.0.9"}},
      {{{}, {}, std::string(" 10.0.0.0/24 "), false}, {"10.0.0.10", "10.0.0.9"}},
      {{{}, {}, std::string("0.0.0.0/0"), false}, {"10.0.0.10", "9.0.0.1", "10.0.0.9"}},
      {{{}, {}, std::string("10.0.0.0"), false}, {}},
      {{{}, {}, {}, true}, {"9.0.0.1"}},
  };
  for (const auto& c : cases) {
    std::vector<DeviceView> kept;
    for (const auto& v : all)
      if (matches(v, c.filter)) kept.push_back(v);
    EXPECT_EQ(ips(kept), c.kept) << c.filter.search.value_or("") << "|" << c.filter.cidr.value_or("");
  }

  struct Order {
    ViewSort sort;
    bool descending;
    V expected;
  };
  const Order orders[] = {
      {ViewSort::Ip, false, {"9.0.0.1", "10.0.0.9", "10.0.0.10", "host-b", "host-a"}},
      {ViewSort::Ip, true, {"host-a", "host-b", "10.0.0.10", "10.0.0.9", "9.0.0.1"}},
      {ViewSort::Profile, false, {"host-b", "host-a", "9.0.0.1", "10.0.0.10", "10.0.0.9"}},
      {ViewSort::Profile, true, {"10.0.0.9", "10.0.0.10", "9.0.0.1", "host-a", "host-b"}},
      {ViewSort::DiscoveredAt, false, {"host-b", "9.0.0.1", "10.0.0.10", "10.0.0.9", "host-a"}},
  };
  for (const auto& o : orders) {
    // Each order starts from a fresh copy; sorting the previous result again would change the
    // order of the ties.
    auto sorted = all;
    sort_views(sorted, o.sort, o.descending);
    EXPECT_EQ(ips(sorted), o.expected);
  }
}

TEST(DeviceView, WritesTheDeviceKeysThenItsOwnWithoutSecrets) {
  Device d;
  d.id = boost::uuids::string_generator()("0a6f5c2e-1d1f-4a7c-9b7e-3c0a1e2f4b5d");
  d.facts.ip = "10.0.0.5";
  d.profile = "core";
  // These seconds are 2026-01-01T00:00:00Z, and the extra 250 ms show that the text keeps
  // milliseconds.
  d.discovered_at = TimePoint{} + std::chrono::seconds(1767225600) + std::chrono::milliseconds(250);
  d.snmp_credentials = SnmpCredentials{SnmpCommunity{SnmpVersion::V2c, "secret-community"}, 161};
  d.ping_loss_pct = 12.5;
  d.enabled = true;
  d.ssh_credentials = SshCredentials{"admin", SshPrivateKey{"KEY", std::string("pp")}, 22, std::nullopt};
  MetricView with_override;
  with_override.name = "ifInOctets";
  with_override.value = MetricValue{5.0};
  with_override.last_attempt_at = d.discovered_at;
  with_override.polled_at = d.discovered_at;
  with_override.enabled_override = false;
  MetricView from_profile;
  from_profile.name = "cpu";
  from_profile.error = "timeout";
  from_profile.last_attempt_at = d.discovered_at;
  MetricView undeclared = from_profile;
  undeclared.name = "trap_link";
  // The three metrics take three routes to effective_enabled. ifInOctets is on in the profile, but
  // its own override of false wins; cpu has no override and takes the profile's false; trap_link
  // is not listed in the profile and counts as enabled.
  ProfileMetricFlags profiles{{"core", {{"cpu", false}, {"ifInOctets", true}}}};
  auto v = compose_view(DeviceWithMetrics{d, {with_override, from_profile, undeclared}}, profiles);
  v.active_alert_count = 2;
  // Absent values are written as null rather than left out, and the key order is fixed. The SNMP
  // credentials set above read as null, while the SSH ones keep their shape with the key and
  // passphrase emptied.
  EXPECT_EQ(device_view_text(v),
            R"({"id":"0a6f5c2e-1d1f-4a7c-9b7e-3c0a1e2f4b5d","facts":{"ip":"10.0.0.5"},"profile":"core",)"
            R"("discovered_at":"2026-01-01T00:00:00.250Z","snmp_credentials":null,"ping_ok":null,)"
            R"("ping_checked_at":null,"ping_loss_pct":12.5,"snmp_ok":null,"snmp_checked_at":null,)"
            R"("ping_failing_since":null,"enabled":true,"ssh_credentials":{"username":"admin",)"
            R"("auth":{"kind":"private_key","private_key":"","passphrase":""},"port":22,"known_host_key":null},)"
            R"("metrics":[{"name":"ifInOctets","value":5.0,"error":null,"polled_at":"2026-01-01T00:00:00.250Z",)"
            R"("last_attempt_at":"2026-01-01T00:00:00.250Z","enabled_override":false,"effective_enabled":false},)"
            R"({"name":"cpu","value":null,"error":"timeout","polled_at":null,"last_attempt_at":)"
            R"("2026-01-01T00:00:00.250Z","enabled_override":null,"effective_enabled":false},)"
            R"({"name":"trap_link","value":null,"error":"timeout","polled_at":null,"last_attempt_at":)"
            R"("2026-01-01T00:00:00.250Z","enabled_override":null,"effective_enabled":true}],)"
            R"("active_alert_count":2,"under_maintenance":false})");
  // The key is missing from the text above and appears, last of all, once the flag is set.
  v.created = true;
  EXPECT_TRUE(device_view_text(v).ends_with(R"("under_maintenance":false,"created":true})"));
  // A password loses its text; an absent passphrase stays absent.
  auto pw = device_view_without_secret(SshCredentials{"u", SshPassword{"hunter2"}, 22, "SHA256:x"});
  EXPECT_EQ(std::get<SshPassword>(pw.auth).password, "");
  EXPECT_EQ(pw.known_host_key, std::optional<std::string>("SHA256:x"));
  auto no_pass = device_view_without_secret(SshCredentials{"u", SshPrivateKey{"K", std::nullopt}, 22, {}});
  EXPECT_EQ(std::get<SshPrivateKey>(no_pass.auth).passphrase, std::nullopt);
  // The total is passed in, not counted from the items, so an empty page can still report 7.
  EXPECT_EQ(device_page_text({}, 7), R"({"items":[],"total":7})");
}

}  // namespace views_test
}  // namespace corvantis::devices
