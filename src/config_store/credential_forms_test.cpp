// The stored form of a discovery subnet's credential list, which the discovery store will keep
// in `discovery_subnets.credentials`: checked here against the texts its readers must give.
#include <gtest/gtest.h>

#include "json/core_forms.hpp"

namespace corvantis::config_store {
namespace credential_forms_test {

// Returns the message with which reading `text` as a credential is refused. The text must be valid
// JSON, since the failed expectation would not stop the function before `*v`. A credential that
// reads successfully records a failure and gives an empty string.
std::string read_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto a = json::from_value<SnmpAuth>(*v);
  EXPECT_FALSE(a.has_value()) << text;
  return a ? std::string() : a.error().message;
}

TEST(CredentialForms, RefusalsInReadingOrder) {
  struct Case {
    std::string_view text, message;
  };
  // Each text pins down which problem is reported first. The second has a valid version but no
  // kind, and it is the kind that is reported. Variant names are case-sensitive, so USM_V3 is
  // unknown, and the message says "expected one of" once there are more than two choices.
  const Case cases[] = {
      {R"("public")", "invalid type: string \"public\", expected internally tagged enum SnmpAuth"},
      {R"({"version": "v2c"})", "missing field `kind`"},
      {R"({"kind": 5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind": {"community": null}})", "invalid type: map, expected variant identifier"},
      {R"({"kind": "USM_V3"})", "unknown variant `USM_V3`, expected `community` or `usm_v3`"},
      {R"({"kind": "community", "community": "public"})", "missing field `version`"},
      {R"({"kind": "community", "version": "v3", "community": "x"})",
       "unknown variant `v3`, expected `v1` or `v2c`"},
      {R"({"kind": "usm_v3", "community": "public"})", "missing field `user`"},
      {R"({"kind": "usm_v3", "user": "u", "auth": {"passphrase": "p"}})", "missing field `protocol`"},
      {R"({"kind": "usm_v3", "user": "u", "auth": {"protocol": "SHA256", "passphrase": "p"}})",
       "unknown variant `SHA256`, expected one of `md5`, `sha1`, `sha224`, `sha256`, `sha384`, `sha512`"},
      {R"({"kind": "usm_v3", "user": "u", "priv_": {"protocol": "aes192", "passphrase": "p"}})",
       "unknown variant `aes192`, expected one of `des`, `des3`, `aes128`, `aes192_blumenthal`, "
       "`aes192_reeder`, `aes256_blumenthal`, `aes256_reeder`"},
      {R"({"kind": "community", "version": "v1", "community": 5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(CredentialForms, StoredFormIsSortedAndReadsBackWithNulls) {
  SnmpAuth community = SnmpCommunity{SnmpVersion::V2c, "public"};
  // Compared as text, so key order counts: keys come out alphabetically, not in the order of the
  // struct's members.
  EXPECT_EQ(json::write(json::to_value(community)), R"({"community":"public","kind":"community","version":"v2c"})");
  // The unknown key `port` is accepted on reading and is gone when written back. The absent `auth`
  // and `priv_` are written as explicit nulls.
  auto bare = json::from_value<SnmpAuth>(json::parse(R"({"kind": "usm_v3", "user": "u", "port": 161})").value());
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_EQ(json::write(json::to_value(*bare)), R"({"auth":null,"kind":"usm_v3","priv_":null,"user":"u"})");
}

}  // namespace credential_forms_test
}  // namespace corvantis::config_store
