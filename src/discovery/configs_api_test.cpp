/*
 * Tests the list query, the passphrase rules and the trimming before a save, all on configurations
 * built in memory. The list cases start as query strings and go through json::read_query, so key
 * names and decoding are tested together with the paging. A page is flattened by names into one
 * line, which lets a single comparison cover the items, their order and the total.
 */
#include "discovery/configs_api.hpp"

#include <gtest/gtest.h>

#include "json/query.hpp"

namespace corvantis::discovery {
namespace configs_api_test {

// Always adds exactly one subnet, which the tests below rely on when they use subnets[0]. Its
// fixed mask is why a search for "255.255.255" finds all four configurations.
config_store::DiscoveryConfig named(std::string name, bool enabled, std::string ip = "10.0.0.0",
                                    std::map<std::string, std::string> labels = {}) {
  config_store::DiscoveryConfig c;
  c.name = std::move(name);
  c.enabled = enabled;
  config_store::SubnetSpec s;
  s.ip = std::move(ip);
  s.mask = "255.255.255.0";
  s.labels = std::move(labels);
  c.subnets.push_back(s);
  return c;
}

SnmpAuth community_auth() {
  SnmpCommunity c;
  c.version = SnmpVersion::V2c;
  c.community = "public";
  return c;
}

// Gives "branch,lab /4" for two items out of four matches. An empty page leaves just the total
// with its leading space, as in " /4".
std::string names(const DiscoveryConfigPage& page) {
  std::string out;
  for (const auto* c : page.items) out += (out.empty() ? "" : ",") + c->name;
  return out + " /" + std::to_string(page.total);
}

TEST(DiscoveryConfigList, SearchFilterSortAndPages) {
  // Store order: by name, as the store lists them.
  const std::vector<config_store::DiscoveryConfig> all = {
      named("branch", true, "192.168.7.0"), named("core-routers", false, "10.1.0.0", {{"site", "Zürich"}}),
      named("lab", true, "10.2.0.0", {{"floor", "3"}}), named("\xC3\x89tage", false)};
  struct Case {
    std::string query;
    std::string expected;
  };
  // "\xC3\x89tage" sorts last by name because its first byte is above the ASCII letters. Only the
  // exact word "desc" reverses, so "DESC" stays ascending, and reversing also turns around entries
  // with equal enabled flags. A page_size of 0 is raised to 1, which makes page 2 the second
  // configuration alone.
  const std::vector<Case> cases = {
      {"", "branch,core-routers,lab,\xC3\x89tage /4"},
      {"search=ROUTER", "core-routers /1"},
      {"search=+++", "branch,core-routers,lab,\xC3\x89tage /4"},         // only spaces: no filter
      {"search=%C3%A9TAGE", "\xC3\x89tage /1"},                          // full Unicode lower-casing
      {"search=z%C3%BCrich", "core-routers /1"},                         // a label value
      {"search=site", " /0"},                                            // a label name is not searched
      {"search=192.168", "branch /1"},                                   // a subnet address
      {"search=255.255.255", "branch,core-routers,lab,\xC3\x89tage /4"},  // a mask
      {"enabled=false", "core-routers,\xC3\x89tage /2"},
      {"sort_by=enabled", "core-routers,\xC3\x89tage,branch,lab /4"},
      {"sort_by=enabled&sort_dir=desc", "lab,branch,\xC3\x89tage,core-routers /4"},
      {"sort_dir=DESC", "branch,core-routers,lab,\xC3\x89tage /4"},
      {"sort_dir=desc", "\xC3\x89tage,lab,core-routers,branch /4"},
      {"page_size=0", "branch /4"},
      {"page_size=0&page=2", "core-routers /4"},
      {"page=0&page_size=3", "branch,core-routers,lab /4"},
      {"page=3&page_size=3", " /4"},
      {"page_size=1000", "branch,core-routers,lab,\xC3\x89tage /4"},
  };
  for (const auto& c : cases) {
    auto q = json::read_query<DiscoveryConfigsQuery>(c.query);
    // Must stop the test on failure, since the next line dereferences the query.
    ASSERT_TRUE(q) << c.query;
    EXPECT_EQ(names(page_discovery_configs(all, *q)), c.expected) << c.query;
  }

  std::vector<config_store::DiscoveryConfig> many;
  // 600 entries exceed both the largest page and the default one, so the sizes below come from the
  // limits and not from the list's length.
  for (int k = 0; k < 600; ++k) many.push_back(named("c" + std::to_string(1000 + k), true));
  EXPECT_EQ(page_discovery_configs(many, {.page_size = 1000}).items.size(), 500u);
  EXPECT_EQ(page_discovery_configs(many, {}).items.size(), 50u);
}

TEST(DiscoveryConfigList, AnswersHidePassphrases) {
  auto c = named("lab", true);
  // Has authentication but no privacy, so the answer must show one blanked passphrase and one
  // null.
  SnmpV3Credentials ops;
  ops.user = "ops";
  ops.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "authpass123"};
  c.subnets[0].credentials = {SnmpAuth(ops), community_auth()};
  const std::vector<config_store::DiscoveryConfig> all = {c};
  const auto text = discovery_page_json(page_discovery_configs(all, {}));
  EXPECT_EQ(text.find("authpass123"), std::string::npos) << text;
  // The field stays in the answer with an empty value, so a reader can still tell that a
  // passphrase is set.
  EXPECT_NE(text.find(R"("passphrase":"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("priv_":null)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(],"total":1})")) << text;
}

TEST(DiscoveryConfigWrite, PassphraseRulesInOrderCountingBytes) {
  // Leaving out either passphrase leaves out that whole part of the credential, which is how the
  // cases reach each security level.
  auto v3 = [](std::string user, std::optional<std::string> auth, std::optional<std::string> priv) {
    SnmpV3Credentials c;
    c.user = std::move(user);
    if (auth) c.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha1, *auth};
    if (priv) c.priv_ = SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, *priv};
    return SnmpAuth(c);
  };
  struct Case {
    std::vector<SnmpAuth> credentials;
    std::optional<std::string> refusal;
  };
  // Covers both sides of the limit: "authpass" has exactly 8 bytes and passes, "1234567" has 7 and
  // is refused. In the last case the community entry is skipped, and user "a" answers before the
  // equally bad "b".
  const std::vector<Case> cases = {
      {{v3("ops", std::nullopt, std::nullopt)}, std::nullopt},
      {{v3("ops", "authpass", "privpass")}, std::nullopt},
      {{v3("ops", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", std::nullopt)}, std::nullopt},  // four letters, 8 bytes
      {{v3("ops", "1234567", std::nullopt)}, "SNMPv3 user 'ops': auth passphrase must be at least 8 characters"},
      {{v3("ops", "authpass", "1234567")}, "SNMPv3 user 'ops': priv passphrase must be at least 8 characters"},
      {{v3("ops", std::nullopt, "privpass")},
       "SNMPv3 user 'ops': privacy without authentication (privNoAuth) is not a valid security level"},
      // privNoAuth is judged before the short priv passphrase; the first bad credential answers.
      {{community_auth(), v3("a", std::nullopt, "1"), v3("b", "1", std::nullopt)},
       "SNMPv3 user 'a': privacy without authentication (privNoAuth) is not a valid security level"},
  };
  for (const auto& c : cases) {
    config_store::SubnetSpec s;
    s.credentials = c.credentials;
    // The empty subnet in front makes the check walk past one without credentials to reach the
    // case's own.
    EXPECT_EQ(check_snmpv3_passphrase({config_store::SubnetSpec{}, s}), c.refusal);
  }
}

TEST(DiscoveryConfigWrite, NormalizesTheNameAndCredentialNames) {
  auto c = named("\xE2\x80\x83 lab \t", true);
  // The name starts with an em space, three bytes in UTF-8, so trimming has to know Unicode white
  // space and not just ASCII blanks and tabs.
  c.subnets[0].credentials = {SnmpCommunity{SnmpVersion::V2c, " c0mm "}, SnmpV3Credentials{" ops ", {}, {}}};
  normalize_discovery_config(c);
  EXPECT_EQ(c.name, "lab");
  EXPECT_EQ(std::get<SnmpCommunity>(c.subnets[0].credentials[0]).community, "c0mm");
  EXPECT_EQ(std::get<SnmpV3Credentials>(c.subnets[0].credentials[1]).user, "ops");
}

}  // namespace configs_api_test
}  // namespace corvantis::discovery
