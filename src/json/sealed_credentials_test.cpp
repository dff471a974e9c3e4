#include "json/sealed_credentials.hpp"

#include <gtest/gtest.h>

#include "core/secret_testing.hpp"
#include "json/core_forms.hpp"

namespace corvantis::json {
namespace sealed_credentials_test {

using secret::testing::key;

// Reads a stored value back the way every holder does: the credential form, then the secret box.
std::expected<SnmpAuth, secret::SecretError> read_back(const Value& stored, const secret::Cipher* cipher) {
  auto form = from_value<SnmpAuth>(stored);
  EXPECT_TRUE(form.has_value()) << write(stored);
  return open_snmp_auth(std::move(*form), holds_sealed_community(stored), cipher);
}

TEST(SealedSnmpAuth, CommunitiesAreSealedInTheirPlaceAndMarked) {
  const auto k = key(3);
  const SnmpAuth community = SnmpCommunity{SnmpVersion::V1, "rw-c0mmunity"};
  const Value stored = sealed_snmp_auth(community, k.get()).value();
  const std::string text = write(stored);
  EXPECT_EQ(text.find("rw-c0mmunity"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"community":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","kind":"community","sealed":true,"version":"v1"})")) << text;
  EXPECT_EQ(secret::decrypt(*k, *stored.find("community")->as_string()).value(), "rw-c0mmunity");
  EXPECT_EQ(read_back(stored, k.get()).value(), community);
  // Fresh nonce each time.
  EXPECT_NE(write(sealed_snmp_auth(community, k.get()).value()), text);

  // SNMPv3: the pass phrases as the secret box's wrapper seals them, no mark.
  const SnmpAuth v3 = SnmpV3Credentials{"ops", SnmpV3AuthCreds{SnmpAuthProtocol::Sha1, "auth-pass-1"}, std::nullopt};
  const Value stored_v3 = sealed_snmp_auth(v3, k.get()).value();
  EXPECT_EQ(stored_v3.find("sealed"), nullptr);
  EXPECT_EQ(write(stored_v3).find("auth-pass-1"), std::string::npos);
  EXPECT_EQ(read_back(stored_v3, k.get()).value(), v3);
}

TEST(SealedSnmpAuth, OnlyTheMarkMakesACommunitySealed) {
  const auto k = key(3);
  // A community an operator typed that looks like sealed text (even one that really is the
  // secret box's text under this key) is read as it stands when the mark is absent, as every
  // row written before communities were sealed is.
  const std::string looks_sealed = secret::encrypt(*k, "inner");
  const std::string base64_like = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w";
  for (const std::string& typed : {std::string("public"), looks_sealed, base64_like, std::string("")}) {
    Object clear{{"community", Value(typed)}, {"kind", Value("community")}, {"version", Value("v2c")}};
    EXPECT_EQ(read_back(Value(clear), k.get()).value(), SnmpAuth(SnmpCommunity{SnmpVersion::V2c, typed})) << typed;
    // The mark must be the literal true.
    for (const Value& mark : {Value(false), Value("true"), Value(1), Value()}) {
      Object marked = clear;
      marked.insert_or_assign("sealed", mark);
      EXPECT_FALSE(holds_sealed_community(Value(marked))) << write(mark);
    }
  }
  // The body reader skips the member, so an operator sending it gets no sealed community.
  const auto sent = from_text<SnmpAuth>(R"({"kind":"community","version":"v2c","community":"x","sealed":true})");
  EXPECT_EQ(sent.value(), SnmpAuth(SnmpCommunity{SnmpVersion::V2c, "x"}));
  EXPECT_EQ(to_text(*sent), R"({"kind":"community","version":"v2c","community":"x"})");
}

TEST(SealedSnmpAuth, WithoutTheRightKeyNothingIsStoredOrRead) {
  const auto k = key(3);
  const SnmpAuth community = SnmpCommunity{SnmpVersion::V2c, "c0mm"};
  const Value sealed = sealed_snmp_auth(community, k.get()).value();
  Value altered = sealed;
  std::string text = *altered.find("community")->as_string();
  text[16] = text[16] == 'A' ? 'B' : 'A';
  altered["community"] = Value(text);
  const Value clear(Object{{"community", Value("c0mm")}, {"kind", Value("community")}, {"version", Value("v2c")}});
  const auto other = key(4);

  const secret::SecretError key_required = secret::SecretError::key_required();
  const secret::SecretError wrong = secret::SecretError::decryption_failed();
  struct Case {
    const char* what;
    const Value* stored;
    const secret::Cipher* cipher;
    secret::SecretError error;
  };
  const Case cases[] = {
      {"sealed, no key", &sealed, nullptr, key_required},
      {"clear row, no key", &clear, nullptr, key_required},
      {"sealed, other key", &sealed, other.get(), wrong},
      {"altered", &altered, k.get(), wrong},
  };
  for (const auto& c : cases) {
    auto r = read_back(*c.stored, c.cipher);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(sealed_snmp_auth(community, nullptr).error(), key_required);
  EXPECT_EQ(sealed_snmp_auth(SnmpV3Credentials{"ops", std::nullopt, std::nullopt}, nullptr).error(), key_required);
}

}  // namespace sealed_credentials_test
}  // namespace corvantis::json
