// Payload readers' texts and the writers' stored form.
#include <gtest/gtest.h>

#include "queue/payloads.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"

namespace corvantis::queue {
namespace payloads_test {

// Uses EXPECT because ASSERT cannot return from a function with a result; bad text is recorded as
// a failure and the test goes on with a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A payload that reads without error gives "<read>", which matches none of the expected texts, so
// an unexpected success shows up as an ordinary mismatch. The cipher is passed explicitly because
// the one-argument read_payload is ruled out for DedupPayload.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_payload<T>(parse(text), nullptr);
  return r ? std::string("<read>") : r.error();
}

// In the lower-case hyphenated form that identifiers are written in, so it can be compared
// directly with stored text.
constexpr const char* kDev = "0b7e2b8e-6f7e-4d1a-9a55-0d0f3a3c1e01";

// The facts list z before a and y before b, so a writer that kept input order would be caught. The
// three timestamps carry milliseconds, no fraction and microseconds, which gives the round trip
// something to lose.
alerts::Alert sample_alert() {
  auto a = alerts::Alert::from_json_value(parse(
      R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","device_id":"0b7e2b8e-6f7e-4d1a-9a55-0d0f3a3c1e01",)"
      R"("device_ip":"10.0.0.7","name":"if_down","row_key":"Gi0/1","level":"Critical","message":"down",)"
      R"("state":"Active","facts":{"z":1,"a":{"y":2,"b":3}},"first_seen":"2026-09-25T08:15:30.250Z",)"
      R"("last_seen":"2026-09-25T08:16:30Z","snoozed_until":"2026-09-25T09:00:00.000125Z","repeat_count":2})"));
  EXPECT_TRUE(a.has_value()) << a.error();
  return a ? *a : alerts::Alert{};
}

TEST(PayloadReaders, RefuseWithExactTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The array rows show the positional form with too few and too many elements, which have
  // different texts. A floating 1.0 is refused for an integer field even though it is whole. Port
  // 70000 is above the 16-bit limit of 65535 and fails in the typed reader, before open_secrets
  // would ask for the key that error_of does not give.
  const std::vector<Case> cases = {
      {error_of<SnmpPollPayload>(R"({"ip":"10.0.0.1"})"), "missing field `recurring`"},
      {error_of<DiscoveryPayload>("[]"), "invalid length 0, expected struct DiscoveryPayload with 1 element"},
      {error_of<DiscoveryPayload>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array"},
      {error_of<SnmpPollPayload>("7"), "invalid type: integer `7`, expected struct SnmpPollPayload"},
      {error_of<SnmpPollPayload>(R"({"ip":"a","recurring":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {error_of<MetricPollPayload>(std::string(R"({"device_id":")") + kDev + R"(","generation":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {error_of<MetricPollPayload>(std::string(R"({"device_id":")") + kDev + R"(","generation":1.0})"),
       "invalid type: floating point `1.0`, expected u64"},
      {error_of<AlertEvalPayload>(R"({"device_id":42})"), "invalid type: integer `42`, expected a formatted UUID string"},
      {error_of<OperatorActionPayload>(std::string(R"({"device_id":")") + kDev +
                                       R"(","action":"reboot","username":"a"})"),
       "unknown variant `reboot`, expected one of `test`, `poll_now`, `rediscover`, `backup`"},
      {error_of<OperatorActionPayload>(std::string(R"({"device_id":")") + kDev +
                                       R"(","action":{},"username":"a"})"),
       "invalid value: map, expected map with a single key"},
      {error_of<DedupPayload>(R"({"ip":"a","facts":{"ip":"a"},"snmp_credentials":{"port":70000}})"),
       "invalid value: integer `70000`, expected u16"},
      {error_of<DedupPayload>(R"({"ip":"a","facts":3})"), "invalid type: integer `3`, expected struct DeviceFacts"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Only the prefix is compared; the rest of the message is left open.
  EXPECT_TRUE(error_of<AlertEvalPayload>(R"({"device_id":"nope"})").starts_with("UUID parsing failed: "));
}

TEST(PayloadReaders, AcceptTheirForms) {
  // One array element per field, in the order of the binding.
  auto one = read_payload<DiscoveryPayload>(parse(R"(["10.0.0.9"])"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ip, "10.0.0.9");

  // Upper-case and braced identifiers read as the same id; generation spans u64.
  auto up = read_payload<MetricPollPayload>(
      parse(R"({"device_id":"{0B7E2B8E-6F7E-4D1A-9A55-0D0F3A3C1E01}","generation":18446744073709551615,"x":1})"));
  ASSERT_TRUE(up) << up.error();
  auto low = read_payload<MetricPollPayload>(parse(std::string(R"({"generation":0,"device_id":")") + kDev + "\"}"));
  ASSERT_TRUE(low);
  // The two texts differ in letter case, braces, member order and an unknown key "x", none of
  // which may change the id.
  EXPECT_EQ(up->device_id, low->device_id);
  // 18446744073709551615 is 2^64 - 1, which a reader going through a signed integer or a double
  // could not keep.
  EXPECT_EQ(up->generation, UINT64_MAX);

  // Absent and null optional members read alike; empty credentials take their defaults.
  auto absent = read_payload<DedupPayload>(parse(R"({"ip":"a","facts":{"ip":"a","more":1}})"), nullptr);
  // No key is passed in either read: without credentials open_secrets returns before it looks at
  // the cipher.
  auto nulls =
      read_payload<DedupPayload>(parse(R"({"ip":"a","facts":{"ip":"a"},"extra":null,"snmp_credentials":null})"), nullptr);
  ASSERT_TRUE(absent && nulls);
  EXPECT_FALSE(absent->extra || absent->snmp_credentials || nulls->extra || nulls->snmp_credentials);
  // The default community is a community like any other: reading it needs the key.
  const auto key = *secret::parse_key(base64::encode(std::string(32, 'k')));
  // The empty object still yields credentials, with a community, so a null cipher here would fail
  // the read.
  auto creds = read_payload<DedupPayload>(parse(R"({"ip":"a","facts":{"ip":"a"},"snmp_credentials":{}})"), key.get());
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->snmp_credentials->port, 161);

  // The action may also be a one-member map with a null value.
  auto act = read_payload<OperatorActionPayload>(
      parse(std::string(R"({"device_id":")") + kDev + R"(","action":{"poll_now":null},"username":"u"})"));
  ASSERT_TRUE(act) << act.error();
  EXPECT_EQ(act->action, OperatorAction::PollNow);
}

// Compares whole texts or their ends rather than parsed values, because member order is the point
// and parsing would hide it.
TEST(PayloadWriters, SortKeysAndBuildDedupeKeys) {
  auto id = *json::from_value<Uuid>(json::Value(kDev));
  EXPECT_EQ(json::write(write_payload(MetricPollPayload{id, 7})),
            std::string(R"({"device_id":")") + kDev + R"(","generation":7})");
  // The same id serves as channel and alert, so the checks here cannot tell a swap of the two.
  NotificationDispatchPayload n{id, id, sample_alert(), NotificationTrigger::Cleared};
  const std::string stored = json::write(write_payload(n));
  // The nested alert's keys are sorted too, facts included.
  EXPECT_TRUE(stored.starts_with(R"({"alert":{"acknowledged_at":null,"acknowledged_by":null,)")) << stored;
  // Written as z, a and y, b in the sample; stored as a, z and b, y.
  EXPECT_NE(stored.find(R"("facts":{"a":{"b":3,"y":2},"z":1},)"), std::string::npos) << stored;
  // "alert" sorts before "alert_id", then come "channel_id" and "trigger", so the nested alert
  // closes first and the three short members end the text.
  EXPECT_TRUE(stored.ends_with(std::string(R"("suppression_reason":null},"alert_id":")") + kDev +
                               R"(","channel_id":")" + kDev + R"(","trigger":"cleared"})"))
      << stored;
  EXPECT_EQ(notification_dedupe_key(n), std::string("notify:") + kDev + ":" + kDev + ":cleared");
  EXPECT_EQ(profile_apply_dedupe_key({id, "cisco", "3"}), std::string(kDev) + ":cisco:3");

  // Round trip of every optional member.
  DedupPayload d{"10.0.0.1", {"10.0.0.1"}, std::map<std::string, json::Value>{{"sysName", parse(R"({"Err":"t"})")}},
                 std::nullopt};
  // The null cipher is enough in both directions, as this payload has no credentials.
  auto back = read_payload<DedupPayload>(write_payload(d, nullptr), nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extra, d.extra);
}

// Covers the alert inside a notification: it must survive a write and read unchanged, and a
// malformed one must fail with the alert reader's own message, with no prefix added.
TEST(NotificationPayload, CarriesTheTypedAlert) {
  auto id = *json::from_value<Uuid>(json::Value(kDev));
  const NotificationDispatchPayload n{id, id, sample_alert(), NotificationTrigger::Repeated};
  auto back = read_payload<NotificationDispatchPayload>(write_payload(n));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, n);
  // Repeats one member of the full comparison so that a lost microsecond part, .000125 in the
  // sample, is reported by itself.
  EXPECT_EQ(back->alert.snoozed_until, n.alert.snoozed_until);

  // The alert member is read by the alert's own reader, with its texts.
  struct Case {
    std::string alert;
    std::string want;
  };
  // A missing member, a positional array of the wrong length and a plain string: one row for each
  // way the alert can have the wrong shape.
  const std::vector<Case> cases = {
      {R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"})", "missing field `device_id`"},
      {R"(["6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","x","y"])", "invalid length 3, expected struct Alert with 27 elements"},
      {R"("alert")", "invalid type: string \"alert\", expected struct Alert"},
  };
  for (const auto& c : cases) {
    // Each row starts from a valid payload and replaces only the alert, so the error can have no
    // other source.
    json::Value v = write_payload(n);
    v["alert"] = parse(c.alert);
    EXPECT_EQ(read_payload<NotificationDispatchPayload>(v).error(), c.want) << c.alert;
  }
  json::Value level = write_payload(n);
  // Level words are capitalised and trigger words are lower case; both are compared exactly, so
  // each test uses the other's style to get a refusal.
  level["alert"]["level"] = json::Value("critical");
  EXPECT_EQ(read_payload<NotificationDispatchPayload>(level).error(),
            "unknown variant `critical`, expected one of `Info`, `Warning`, `Critical`");
  json::Value trigger = write_payload(n);
  trigger["trigger"] = json::Value("Repeated");
  EXPECT_EQ(read_payload<NotificationDispatchPayload>(trigger).error(),
            "unknown variant `Repeated`, expected one of `activated`, `cleared`, `repeated`");
}

// Different letters give different keys, which is how the tests get a wrong key. The handle owns
// the cipher, so it has to outlive any pointer taken with get().
secret::CipherHandle test_key(char fill) {
  // 32 bytes of one letter, base64-encoded.
  auto k = secret::parse_key(base64::encode(std::string(32, fill)));
  EXPECT_TRUE(k.has_value());
  return *k;
}

// An absent argument leaves out that whole section, protocol included, so a test can build a user
// with either passphrase, both or none. Port 1161 differs from the default 161, so a port lost on
// the way would be noticed.
DedupPayload with_v3(std::optional<std::string> auth, std::optional<std::string> priv) {
  SnmpV3Credentials v3{"monitor", std::nullopt, std::nullopt};
  if (auth) v3.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, *auth};
  if (priv) v3.priv_ = SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, *priv};
  return DedupPayload{"10.0.0.5", {"10.0.0.5"}, std::nullopt, SnmpCredentials{SnmpAuth(v3), 1161}};
}

// The credentials as stored, sealed passphrases and all.
SnmpV3Credentials v3_of(const json::Value& stored) {
  // Reads the credentials with the plain typed reader instead of read_payload, so no secret is
  // opened and the caller sees the sealed text.
  auto creds = json::from_value<SnmpCredentials>(*stored.find("snmp_credentials"));
  EXPECT_TRUE(creds.has_value());
  return creds ? std::get<SnmpV3Credentials>(creds->auth) : SnmpV3Credentials{};
}

// Follows two passphrases through a write and a read: absent from the stored text, each one
// decryptable by itself, and equal to the original after read_payload.
TEST(DedupPayloadSecrets, PassphrasesAreSealedInTheStoredPayload) {
  const auto key = test_key('k');
  const DedupPayload clear = with_v3("auth-pass-1", "priv-pass-2");
  const json::Value stored = write_payload(clear, key.get());

  // Nothing of either passphrase is left in the stored text; each opens with the key.
  const std::string text = json::write(stored);
  EXPECT_EQ(text.find("auth-pass-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("priv-pass-2"), std::string::npos) << text;
  const SnmpV3Credentials sealed = v3_of(stored);
  // The user name is not a secret and stays readable in the stored form.
  EXPECT_EQ(sealed.user, "monitor");
  EXPECT_EQ(secret::decrypt(*key, sealed.auth->passphrase).value(), "auth-pass-1");
  EXPECT_EQ(secret::decrypt(*key, sealed.priv_->passphrase).value(), "priv-pass-2");

  // Reading opens them; a second write seals under fresh nonces and still reads the same.
  EXPECT_EQ(read_payload<DedupPayload>(stored, key.get()).value(), clear);
  const json::Value again = write_payload(clear, key.get());
  // Equal texts would mean that a nonce was reused for the same passphrase.
  EXPECT_NE(json::write(again), text);
  EXPECT_EQ(read_payload<DedupPayload>(again, key.get()).value(), clear);

  // Only the passphrases that exist are sealed; the positional form reads sealed values too.
  const DedupPayload auth_only = with_v3("only-auth", std::nullopt);
  const json::Value one = write_payload(auth_only, key.get());
  EXPECT_FALSE(v3_of(one).priv_.has_value());
  // Built in the order of the binding: ip, facts, extra, snmp_credentials. The null stands for the
  // absent extra, without which the credentials would land in the wrong place.
  json::Value positional(json::Array{*one.find("ip"), *one.find("facts"), json::Value(), *one.find("snmp_credentials")});
  EXPECT_EQ(read_payload<DedupPayload>(positional, key.get()).value(), auth_only);
}

// Each row breaks the opening in one way and pins the whole message, which has to name the
// passphrase concerned.
TEST(DedupPayloadSecrets, UnopenablePassphrasesFailTheRead) {
  const auto key = test_key('k');
  const json::Value stored = write_payload(with_v3("auth-pass-1", "priv-pass-2"), key.get());

  json::Value tampered = stored;
  // A reference into the copy, so the assignment below changes tampered and leaves stored intact.
  json::Value& sealed_priv = tampered["snmp_credentials"]["auth"]["priv_"]["passphrase"];
  std::string altered = *sealed_priv.as_string();
  // Picks a letter that surely differs from the one there: A becomes B, anything else becomes A.
  // Without the test, a text that already had A at this position would stay unaltered and the case
  // would fail at random.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  sealed_priv = json::Value(altered);

  json::Value clear_text = stored;
  // Only the auth passphrase is replaced; the privacy one stays properly sealed.
  clear_text["snmp_credentials"]["auth"]["auth"]["passphrase"] = json::Value("auth-pass-1");

  // The escapes are the UTF-8 bytes of the em dash in the message.
  const std::string wrong_key =
      "decryption failed \xE2\x80\x94 wrong key, or corrupted/tampered ciphertext";
  struct Case {
    const json::Value* payload;
    const secret::Cipher* cipher;
    std::string want;
  };
  // Kept in a named handle because the rows store raw pointers, which must stay valid until the
  // loop is done.
  const auto other = test_key('o');
  // With the wrong key or none, both passphrases fail but only auth is named, since it is tried
  // first. In the tampered row auth opens, so the error moves on to privacy.
  const std::vector<Case> cases = {
      {&stored, other.get(), "cannot open the SNMPv3 auth passphrase of `snmp_credentials`: " + wrong_key},
      {&stored, nullptr,
       "cannot open the SNMPv3 auth passphrase of `snmp_credentials`: these credentials require "
       "CORVANTIS_SECRET_KEY to be configured"},
      {&tampered, key.get(), "cannot open the SNMPv3 privacy passphrase of `snmp_credentials`: " + wrong_key},
  };
  for (const auto& c : cases) {
    auto r = read_payload<DedupPayload>(*c.payload, c.cipher);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  // A passphrase stored in clear is never taken as it stands.
  auto r = read_payload<DedupPayload>(clear_text, key.get());
  ASSERT_FALSE(r.has_value());
  // Compares the prefix alone, as the reason depends on how decryption rejects text that was never
  // sealed.
  EXPECT_TRUE(r.error().starts_with("cannot open the SNMPv3 auth passphrase of `snmp_credentials`: ")) << r.error();
}

TEST(DedupPayloadSecrets, WritingWithoutAKey) {
  // A passphrase is never written in clear: without a key the write fails.
  EXPECT_THROW(write_payload(with_v3("auth-pass-1", std::nullopt), nullptr), Error);
  // The privacy passphrase alone must also stop the write; a check on auth only would let this one
  // through.
  EXPECT_THROW(write_payload(with_v3(std::nullopt, "priv-pass-2"), nullptr), Error);

  // Credentials without a secret need no key: a v3 user without authentication goes through
  // as it is.
  const DedupPayload no_auth = with_v3(std::nullopt, std::nullopt);
  // The full round trip without a key shows that both directions ask for one only when there is a
  // secret.
  EXPECT_EQ(read_payload<DedupPayload>(write_payload(no_auth, nullptr), nullptr).value(), no_auth);
  // A community is a secret: refused without a key, like a passphrase.
  DedupPayload community{"10.0.0.6", {"10.0.0.6"}, std::nullopt,
                         SnmpCredentials{SnmpAuth(SnmpCommunity{SnmpVersion::V1, "s3cret"}), 161}};
  EXPECT_THROW(write_payload(community, nullptr), Error);
}

// Covers both stored forms of a community, sealed with its mark and clear without one, and what
// each needs to be read.
TEST(DedupPayloadSecrets, TheCommunityIsSealedAndAnOlderClearOneStillReads) {
  const auto key = test_key('k');
  DedupPayload community{"10.0.0.6", {"10.0.0.6"}, std::nullopt,
                         SnmpCredentials{SnmpAuth(SnmpCommunity{SnmpVersion::V1, "s3cret"}), 161}};
  const json::Value stored = write_payload(community, key.get());
  const std::string text = json::write(stored);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // Sorted keys put the community first, so the searched text begins at the comma after its value.
  // The "sealed" member is the mark open_secrets looks for.
  EXPECT_NE(text.find(R"(,"kind":"community","sealed":true,"version":"v1"})"), std::string::npos) << text;
  EXPECT_EQ(read_payload<DedupPayload>(stored, key.get()).value(), community);

  // A payload queued by an earlier version holds the community in clear and no mark.
  const json::Value clear = parse(
      R"({"facts":{"ip":"10.0.0.6"},"ip":"10.0.0.6","snmp_credentials":{"auth":{"community":"s3cret","kind":"community","version":"v1"},"port":161}})");
  // Without the mark the community is taken as it stands, yet a key must still be given.
  EXPECT_EQ(read_payload<DedupPayload>(clear, key.get()).value(), community);

  const std::string prefix = "cannot open the SNMP community of `snmp_credentials`: ";
  // The temporary handle lives until the end of the full expression, so its pointer is valid
  // during the read.
  EXPECT_EQ(read_payload<DedupPayload>(stored, test_key('o').get()).error(),
            prefix + "decryption failed \xE2\x80\x94 wrong key, or corrupted/tampered ciphertext");
  // The clear form fails too, although it has nothing to decrypt: a missing key refuses a
  // community in either form.
  for (const auto* payload : {&stored, &clear})
    EXPECT_EQ(read_payload<DedupPayload>(*payload, nullptr).error(),
              prefix + "these credentials require CORVANTIS_SECRET_KEY to be configured");
}

TEST(PayloadManualFlag, OnlyTheLiteralTrueCounts) {
  EXPECT_TRUE(is_manual(parse(R"({"manual":true})")));
  // A string, a number, false, a missing member and an array: the last is turned away before any
  // member is looked up.
  for (auto text : {R"({"manual":"true"})", R"({"manual":1})", R"({"manual":false})", "{}", "[true]"})
    EXPECT_FALSE(is_manual(parse(text))) << text;
}

}  // namespace payloads_test
}  // namespace corvantis::queue
