/*
 * Checks key derivation, credential validation and whole-message processing, first against fixed
 * vectors and then by round trip. The message tests share one path: user_at builds a user for a
 * level, UsmKeyCache turns it into localised keys, encode_v3_message writes the datagram, and
 * decode_v3_message reads it back through a lookup lambda that hands over those keys. Refusals are
 * provoked by altering one thing at a time, so the failure code shows which stage caught it.
 */
#include "snmp/usm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvantis::snmp {
namespace usm_test {

// Two lower-case digits per octet, zero-padded, so 0x0a becomes "0a" and the result can be
// compared with the vector strings.
std::string hex(ByteView b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(UsmKeys, Rfc3414PasswordToKeyAndLocalisation) {
  // The length is required: the literal begins with a zero octet, and without the 12 the string
  // would end there and be empty.
  const std::string engine("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02", 12);
  struct Case {
    SnmpAuthProtocol protocol;
    const char* ku;
    const char* kul;
  };
  const Case cases[] = {
      {SnmpAuthProtocol::Md5, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
      {SnmpAuthProtocol::Sha1, "9fb5cc0381497b3793528939ff788d5d79145211",
       "6695febc9288e36282235fc7151f128497b38f3f"},
  };
  for (const auto& c : cases) {
    const Bytes ku = password_to_key(c.protocol, "maplesyrup");
    EXPECT_EQ(hex(ku), c.ku);
    // Localisation starts from the computed ku, not the expected one, so an error in
    // password_to_key fails both expectations.
    EXPECT_EQ(hex(localize_key(c.protocol, ku, engine)), c.kul);
  }
}

TEST(UsmKeys, PrivacyKeyExtensionOnlyWhereTheHashIsShort) {
  const std::string engine = "engine-1";
  const Bytes ku = password_to_key(SnmpAuthProtocol::Md5, "privpass123");
  const Bytes blumenthal = localize_priv_key(SnmpAuthProtocol::Md5, SnmpPrivProtocol::Aes256Blumenthal, ku, engine);
  const Bytes reeder = localize_priv_key(SnmpAuthProtocol::Md5, SnmpPrivProtocol::Aes256Reeder, ku, engine);
  // The sizes are asserted, not just expected, because the comparison below reads 16 octets from
  // each key.
  ASSERT_EQ(blumenthal.size(), 32u);
  ASSERT_EQ(reeder.size(), 32u);
  // Both start with the ordinary localised key and extend it differently.
  EXPECT_TRUE(std::equal(blumenthal.begin(), blumenthal.begin() + 16, reeder.begin()));
  // The first 16 octets, MD5's whole output, are equal, so the difference must lie in the 16 that
  // the two extensions supply.
  EXPECT_NE(blumenthal, reeder);
  // SHA-512 yields 64 octets where AES-256 takes 32, so the key is only cut and both variants must
  // agree.
  const Bytes ku512 = password_to_key(SnmpAuthProtocol::Sha512, "privpass123");
  EXPECT_EQ(localize_priv_key(SnmpAuthProtocol::Sha512, SnmpPrivProtocol::Aes256Blumenthal, ku512, engine),
            localize_priv_key(SnmpAuthProtocol::Sha512, SnmpPrivProtocol::Aes256Reeder, ku512, engine));
  // 3DES needs 32 octets, a 24-octet key and an 8-octet pre-IV, while SHA-1 yields 20; the
  // extension brings it to 40 before the cut.
  EXPECT_EQ(localize_priv_key(SnmpAuthProtocol::Sha1, SnmpPrivProtocol::Des3,
                              password_to_key(SnmpAuthProtocol::Sha1, "privpass123"), engine)
                .size(),
            32u);
}

// One credentials object is corrected step by step, so each expectation depends on the changes
// before it. Seven octets are refused and exactly eight accepted, for both passphrases.
TEST(UsmUsers, RefusesPrivNoAuthAndShortPassphrases) {
  SnmpV3Credentials c;
  c.user = "u";
  c.priv_ = SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "privpass123"};
  EXPECT_EQ(usm_user_from_credentials(c).error(),
            "SNMPv3 privacy without authentication (privNoAuth) is not a valid security level");
  c.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha1, "1234567"};
  EXPECT_EQ(usm_user_from_credentials(c).error(),
            "SNMPv3 authentication passphrase is too short: at least 8 octets are required");
  c.auth->passphrase = "12345678";
  c.priv_->passphrase = "1234567";
  EXPECT_EQ(usm_user_from_credentials(c).error(),
            "SNMPv3 privacy passphrase is too short: at least 8 octets are required");
  c.priv_->passphrase = "12345678";
  EXPECT_TRUE(usm_user_from_credentials(c));
}

// An empty member leaves that service out; both empty means noAuthNoPriv.
struct Level {
  std::optional<SnmpAuthProtocol> auth;
  std::optional<SnmpPrivProtocol> priv;
};

// Fills UsmUser directly, without usm_user_from_credentials, so nothing here validates the
// combination. The two passphrases differ to keep the authentication and privacy keys distinct.
UsmUser user_at(const Level& l) {
  UsmUser u{"alice", std::nullopt, std::nullopt};
  if (l.auth) u.auth = SnmpV3AuthCreds{*l.auth, "authpass123"};
  if (l.priv) u.priv = SnmpV3PrivCreds{*l.priv, "privpass123"};
  return u;
}

// Equal for every call with the same engine, so tests rebuild it for comparison instead of keeping
// a copy.
ScopedPdu sample_pdu(const std::string& engine) {
  ScopedPdu s{engine, "", {}};
  s.pdu.type = PduType::Response;
  s.pdu.request_id = 4242;
  s.pdu.varbinds = {{{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::make_octets(tag::kOctetString, "router-1")}};
  return s;
}

TEST(UsmMessages, EveryProtocolRoundTripsAndTamperingIsDetected) {
  using A = SnmpAuthProtocol;
  using P = SnmpPrivProtocol;
  // The privacy rows cover keys that fit and keys that need extending: MD5's 16 octets are exactly
  // enough for DES but short of AES-192's 24, and SHA-224's 28 are short of AES-256's 32.
  const Level levels[] = {
      {std::nullopt, std::nullopt}, {A::Md5, std::nullopt},   {A::Sha1, std::nullopt},
      {A::Sha224, std::nullopt},    {A::Sha256, std::nullopt}, {A::Sha384, std::nullopt},
      {A::Sha512, std::nullopt},    {A::Md5, P::Des},          {A::Sha1, P::Des3},
      {A::Md5, P::Des3},            {A::Sha1, P::Aes128},      {A::Md5, P::Aes192Blumenthal},
      {A::Md5, P::Aes192Reeder},    {A::Sha224, P::Aes256Blumenthal}, {A::Sha224, P::Aes256Reeder},
      {A::Sha512, P::Aes256Reeder},
  };
  const std::string engine("\x80\x00\x1f\x88\x04test", 9);
  UsmKeyCache cache;
  for (const auto& l : levels) {
    SCOPED_TRACE(fmt::format("{} {}", l.auth ? as_str(*l.auth) : "none", l.priv ? as_str(*l.priv) : "none"));
    const UsmUser user = user_at(l);
    auto keys = cache.keys(user, engine);
    // This compares shared pointers, so it demands the same object, not merely equal keys.
    EXPECT_EQ(cache.keys(user, engine), keys);  // cached, not derived again
    UsmSecurityParameters usm{engine, 7, 123456, "alice", "", ""};
    const Bytes bytes = encode_v3_message(99, 65507, false, usm, sample_pdu(engine), keys.get(), cache.next_salt());
    // Returns null for any other name or engine ID, so a successful decode also shows that both
    // fields survived encoding.
    auto lookup = [&](std::string_view name, std::string_view id) -> std::shared_ptr<const UserKeys> {
      return name == "alice" && id == engine ? keys : nullptr;
    };
    auto in = decode_v3_message(bytes, lookup);
    ASSERT_TRUE(in) << describe(in.error());
    EXPECT_EQ(in->authenticated, l.auth.has_value());
    EXPECT_EQ(in->frame.msg_id, 99);
    EXPECT_EQ(in->frame.usm.engine_boots, 7);
    EXPECT_EQ(in->frame.usm.engine_time, 123456);
    EXPECT_EQ(in->scoped.pdu, sample_pdu(engine).pdu);
    // Without a digest a changed octet can go unnoticed, and the code below dereferences the
    // user's auth member.
    if (!l.auth) continue;

    // Any changed octet of an authenticated message fails the digest (or the decoding).
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      Bytes bad = bytes;
      bad[i] ^= 0x01;
      auto r = decode_v3_message(bad, lookup);
      // All three conditions are needed. Flipping the low bit of the flags octet clears the
      // authentication flag, so such a message might still decode with its PDU intact, but it must
      // not count as authenticated.
      EXPECT_FALSE(r && r->authenticated && r->scoped.pdu == sample_pdu(engine).pdu) << "octet " << i;
    }
    // Another passphrase gives other keys.
    UsmUser other = user;
    other.auth->passphrase = "otherpass123";
    auto other_keys = cache.keys(other, engine);
    auto r = decode_v3_message(bytes, [&](auto, auto) { return other_keys; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), UsmFailure::WrongDigest);
    // A null lookup must be reported as an unknown user; calling an empty std::function would
    // throw instead.
    EXPECT_EQ(decode_v3_message(bytes, nullptr).error(), UsmFailure::UnknownUserName);
    if (l.priv) {
      // Right authentication key, wrong privacy key.
      auto wrong_priv = std::make_shared<UserKeys>(*keys);
      // Works on a copy because the cached keys are shared and const. The authentication key stays
      // intact, so the digest passes and decryption is reached.
      for (auto& b : wrong_priv->priv_key) b ^= 0x5a;
      auto d = decode_v3_message(bytes, [&](auto, auto) { return wrong_priv; });
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), UsmFailure::DecryptionError);
    }
  }
}

TEST(UsmMessages, TruncatedAndGarbledDatagramsAreRefusedSafely) {
  UsmKeyCache cache;
  const std::string engine = "engine";
  auto keys = cache.keys(user_at({SnmpAuthProtocol::Sha256, SnmpPrivProtocol::Aes128}), engine);
  const Bytes bytes = encode_v3_message(1, 65507, true, {engine, 1, 2, "alice", "", ""}, sample_pdu(engine),
                                        keys.get(), 5);
  // Accepts any name and engine ID, so no refusal below can be blamed on a failed lookup.
  auto lookup = [&](auto, auto) { return keys; };
  // Starts at zero, so the empty datagram is covered along with every proper prefix.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decode_v3_message(ByteView(bytes.data(), n), lookup)) << n;
  }
  // The outer length still describes the original message, so the added octet is left over and
  // must be refused.
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_v3_message(longer, lookup));
}

}  // namespace usm_test
}  // namespace corvantis::snmp
