/*
 * Checks the JSON forms of discovery configurations in both directions. One fully filled sample is
 * compared with its exact text and taken through the text and value readers and back; the other
 * tests feed in literal JSON and check defaults, the accepted alternative forms, and the exact
 * wording of refusals. Text input goes through from_text, whose errors carry a path and a
 * position, while parsed values go through from_value, whose errors carry the message alone.
 */
#include "config_store/discovery_forms.hpp"

#include <gtest/gtest.h>

namespace corvantis::config_store {
namespace discovery_forms_test {

// Fills in values that differ from the defaults, such as port 1161 and enabled false, so a member
// lost in writing or reading shows up in the comparison. snmp_retries stays unset on purpose to
// the text: it must appear as null.
DiscoveryConfig sample() {
  DiscoveryConfig c;
  c.name = "core";
  c.enabled = false;
  c.schedule = CalendarSchedule{{1, 7}, {15}, TimeOfDay{2, 30, 0, 0}};
  SubnetSpec s;
  s.ip = "10.0.0.0";
  s.mask = "255.255.255.0";
  s.port = 1161;
  SnmpCommunity community;
  community.version = SnmpVersion::V1;
  community.community = "pub";
  SnmpV3Credentials ops;
  ops.user = "ops";
  ops.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "authpass1"};
  s.credentials = {community, ops};
  // Both OID forms are present, and the names go in unsorted: sysName is added before ifTable but
  // written after it, because the container orders its keys. The labels show the same effect.
  s.oids.emplace("sysName", std::string("1.3.6.1.2.1.1.5.0"));
  s.oids.emplace("ifTable", DiscoveryOidDetailed{"1.3.6.1.2.1.2.2.1", std::map<std::string, std::string>{{"ifDescr", "2"}}});
  s.labels = {{"site", "msk"}, {"role", "core"}};
  s.snmp_timeout_ms = 1500;
  s.create_dead_devices = true;
  c.subnets.push_back(s);
  return c;
}

TEST(DiscoveryForms, WritesDeclaredOrderAsTextAndSortedKeysAsValue) {
  const auto c = sample();
  // Records keep their declared order here, so oid precedes columns, while map entries are sorted
  // by key.
  EXPECT_EQ(json::to_text(c),
            R"({"name":"core","enabled":false,"schedule":{"months":[1,7],"days_of_month":[15],"time":"02:30:00"},)"
            R"("subnets":[{"ip":"10.0.0.0","mask":"255.255.255.0","port":1161,"credentials":[)"
            R"({"kind":"community","version":"v1","community":"pub"},)"
            R"({"kind":"usm_v3","user":"ops","auth":{"protocol":"sha256","passphrase":"authpass1"},"priv_":null}],)"
            R"("oids":{"ifTable":{"oid":"1.3.6.1.2.1.2.2.1","columns":{"ifDescr":"2"}},"sysName":"1.3.6.1.2.1.1.5.0"},)"
            R"("labels":{"role":"core","site":"msk"},"snmp_timeout_ms":1500,"snmp_retries":null,)"
            R"("create_dead_devices":true}]})");
  // As a JSON value the detailed OID's own members are sorted too, so columns now comes before
  // oid.
  EXPECT_EQ(json::write(json::to_value(c.subnets[0].oids)),
            R"({"ifTable":{"columns":{"ifDescr":"2"},"oid":"1.3.6.1.2.1.2.2.1"},"sysName":"1.3.6.1.2.1.1.5.0"})");
  // Both forms read back what was written.
  auto text = json::from_text<DiscoveryConfig>(json::to_text(c));
  // A fatal assertion, since the next line dereferences the result.
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text, c);
  auto value = json::from_value<DiscoveryConfig>(json::to_value(c));
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(*value, c);
}

TEST(DiscoveryForms, AbsentMembersTakeTheirDefaults) {
  // The unknown member extra holds nested data, so the reader has to skip a whole value and still
  // find subnets after it.
  auto c = json::from_text<DiscoveryConfig>(
      R"({"name": "lab", "schedule": {"interval_secs": 300}, "extra": [1, {"x": 2}],
          "subnets": [{"ip": "192.0.2.0", "mask": "255.255.255.252"}]})");
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->schedule, Schedule(PeriodicSchedule{300}));
  ASSERT_EQ(c->subnets.size(), 1u);
  // Only the required members are set. Equality therefore also ties the defaults the reader
  // applies to those of a default-constructed SubnetSpec.
  SubnetSpec expected;
  expected.ip = "192.0.2.0";
  expected.mask = "255.255.255.252";
  EXPECT_EQ(c->subnets[0], expected);
  // Stated as a number as well, because the comparison above would still pass if both defaults
  // changed together.
  EXPECT_EQ(c->subnets[0].port, 161);

  // A schedule with only a time reads as the calendar form with empty month and day lists, and
  // 02:30 gains its seconds when written back.
  auto bare = json::from_text<DiscoveryConfig>(R"({"name": "x", "schedule": {"time": "02:30"}})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->subnets.empty());
  EXPECT_EQ(json::to_text(bare->schedule), R"({"months":[],"days_of_month":[],"time":"02:30:00"})");
}

TEST(DiscoveryForms, OidSpecIsAStringOrAnObjectWithOid) {
  using Oids = std::map<std::string, DiscoveryOidSpec>;
  // Covers the plain string, the object without columns, the object with null columns, and one
  // with a repeated column name plus an unknown member. Absent and null columns must give the same
  // result.
  auto oids = json::from_text<Oids>(
      R"({"a": "1.3.6.1.2.1.1.1.0", "b": {"oid": "1.3.6.1.2.1.2.2.1"}, "c": {"oid": "1.3", "columns": null},
          "d": {"oid": "1.3", "columns": {"x": "1", "x": "2"}, "note": 1}})");
  ASSERT_TRUE(oids.has_value()) << oids.error().to_string();
  EXPECT_EQ(oids->at("a"), DiscoveryOidSpec(std::string("1.3.6.1.2.1.1.1.0")));
  EXPECT_EQ(oids->at("b"), DiscoveryOidSpec(DiscoveryOidDetailed{"1.3.6.1.2.1.2.2.1", std::nullopt}));
  EXPECT_EQ(oids->at("c"), DiscoveryOidSpec(DiscoveryOidDetailed{"1.3", std::nullopt}));
  // A column map keeps the last of a repeated name, like every text map.
  EXPECT_EQ(oids->at("d"), DiscoveryOidSpec(DiscoveryOidDetailed{"1.3", std::map<std::string, std::string>{{"x", "2"}}}));
  // The detailed form without columns is written back with null columns.
  EXPECT_EQ(json::to_text(oids->at("b")), R"({"oid":"1.3.6.1.2.1.2.2.1","columns":null})");

  // The number, the null and the array match neither branch of discovery_oid_from_content. The
  // objects reach the detailed reader and fail there: oid is missing, a column is not a string,
  // oid is not a string, or oid is repeated. A repeated member is refused even though a repeated
  // column name is accepted.
  for (std::string_view bad : {R"(5)", R"(null)", R"(["1.3"])", R"({"columns": {}})",
                               R"({"oid": "1.3", "columns": {"a": 1}})", R"({"oid": 1})",
                               R"({"oid": "1", "oid": "2"})"}) {
    auto r = json::from_text<DiscoveryOidSpec>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The reason a detailed read failed is dropped, so all these inputs share one message.
    // Comparing message rather than to_string() leaves the position out of it.
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum DiscoveryOidSpec") << bad;
  }
}

TEST(DiscoveryForms, RefusalsNameThePlaceAndTheProblem) {
  struct Case {
    std::string_view text, error;
  };
  // Columns count from 1 and mark where reading stopped. A missing field is reported at the
  // object's closing brace: {"name": "a"} has 13 characters, hence column 13. A duplicate is
  // reported at the end of the second key, column 20, and a bad number at its last digit. The path
  // before the message grows with nesting, as in subnets[0].port, and is absent for errors on the
  // outermost object itself.
  const Case cases[] = {
      {R"({"schedule": {"interval_secs": 1}})", "missing field `name` at line 1 column 34"},
      {R"({"name": "a"})", "missing field `schedule` at line 1 column 13"},
      {R"({"name": "a", "name": "b", "schedule": {"interval_secs": 1}})", "duplicate field `name` at line 1 column 20"},
      {R"({"name": "a", "enabled": null, "schedule": {"interval_secs": 1}})",
       "enabled: invalid type: null, expected a boolean at line 1 column 29"},
      {R"("core")", "invalid type: string \"core\", expected struct DiscoveryConfig at line 1 column 6"},
      {R"({"name": "a", "schedule": {"months": [1], "time": "7"}})",
       "schedule: data did not match any variant of untagged enum Schedule at line 1 column 55"},
      {R"({"name": "a", "schedule": [60]})",
       "schedule: data did not match any variant of untagged enum Schedule at line 1 column 31"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": ["10.0.0.0"]})",
       "subnets[0]: invalid type: string \"10.0.0.0\", expected struct SubnetSpec at line 1 column 70"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "10.0.0.0"}]})",
       "subnets[0]: missing field `mask` at line 1 column 78"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "port": 70000}]})",
       "subnets[0].port: invalid value: integer `70000`, expected u16 at line 1 column 98"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "snmp_retries": -1}]})",
       "subnets[0].snmp_retries: invalid value: integer `-1`, expected u32 at line 1 column 103"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "snmp_timeout_ms": 1.5}]})",
       "subnets[0].snmp_timeout_ms: invalid type: floating point `1.5`, expected u64 at line 1 column 107"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "credentials": [{"kind": "snmpv3"}]}]})",
       "subnets[0].credentials[0].kind: unknown variant `snmpv3`, expected `community` or `usm_v3` at line 1 column 118"},
      // Words inside a credential are read from the held value, so the place stops at it.
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "credentials": [{"kind": "usm_v3", "user": "u", "auth": {"protocol": "SHA1", "passphrase": "p"}}]}]})",
       "subnets[0].credentials[0]: unknown variant `SHA1`, expected one of `md5`, `sha1`, `sha224`, `sha256`, `sha384`, `sha512` at line 1 column 182"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "credentials": [{"kind": "community", "community": "c", "version": {}}]}]})",
       "subnets[0].credentials[0]: invalid value: map, expected map with a single key at line 1 column 156"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "oids": {"x": 7}}]})",
       "subnets[0].oids.x: data did not match any variant of untagged enum DiscoveryOidSpec at line 1 column 101"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "labels": {"x": 7}}]})",
       "subnets[0].labels.x: invalid type: integer `7`, expected a string at line 1 column 102"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<DiscoveryConfig>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The whole string is compared, so a change to the path, the wording or the position fails the
    // case.
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(DiscoveryForms, CredentialWordsReadAsStringsOrSingleKeyObjects) {
  auto s = json::from_text<SubnetSpec>(
      R"({"ip": "1", "mask": "2", "credentials": [{"community": "c", "version": {"v1": null}, "kind": "community"},)"
      R"({"kind": "usm_v3", "user": "u", "priv_": {"protocol": "aes192_\u0062lumenthal", "passphrase": "p"}}]})");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->credentials.at(0), SnmpAuth(SnmpCommunity{SnmpVersion::V1, "c"}));
  // std::get throws if the credential was read as the other alternative, which also fails the
  // test.
  EXPECT_EQ(std::get<SnmpV3Credentials>(s->credentials.at(1)).priv_->protocol, SnmpPrivProtocol::Aes192Blumenthal);
  // Written back, words are plain strings.
  EXPECT_EQ(json::to_text(s->credentials.at(0)), R"({"kind":"community","version":"v1","community":"c"})");
}

// Similar refusals reached through from_value. A parsed value no longer knows its source text, so
// to_string() gives neither line and column nor a member path.
TEST(DiscoveryForms, StoredValuesFailWithoutPlaceOrPosition) {
  struct Case {
    std::string_view text, error;
  };
  // The last case shows that a default covers only an absent member: subnets may be left out, but
  // an explicit null is refused.
  const Case cases[] = {
      {R"({"name": "a", "schedule": null})", "data did not match any variant of untagged enum Schedule"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": [{"ip": "1", "mask": "2", "port": -1}]})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name": "a", "schedule": {"interval_secs": 1}, "subnets": null})",
       "invalid type: unit value, expected a sequence"},
  };
  for (const auto& c : cases) {
    // Each text is well-formed JSON, so parsing succeeds and the refusal comes from the conversion
    // to DiscoveryConfig.
    auto r = json::from_value<DiscoveryConfig>(json::parse(c.text).value());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

}  // namespace discovery_forms_test
}  // namespace corvantis::config_store
