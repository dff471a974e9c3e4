/*
 * Exercises the receiver's datagram logic in memory: requests are encoded with the library's own
 * encoders, passed straight to ReceiverCore::handle, and the reply bytes are decoded again, so no
 * socket is opened. The v3 test shares one key cache between the core and the test, so that
 * requests can be signed and encrypted with the keys the core will look up. Its failing datagrams
 * must yield a Report and no notification, its accepted informs both a notification and a
 * Response. The community test runs a core without identity, users or keys, and the last test
 * covers the limits on engine IDs and boot counts.
 */
#include "snmp/receiver.hpp"

#include <gtest/gtest.h>

namespace corvantis::snmp {
namespace receiver_test {

namespace ip = boost::asio::ip;

// The length is passed because the second octet is zero: without it the string would end after one
// octet.
const std::string kEngine("\x80\x00\x1f\x88\x04test", 9);
const ip::udp::endpoint kFrom(ip::make_address("192.0.2.7"), 4000);

// Returns a new object on each call, so a test can alter a passphrase without touching the user
// the core was given.
UsmUser user() {
  return UsmUser{"monitor", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "auth-pass-1"},
                 SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "priv-pass-1"}};
}

// The first two bindings are the uptime and the trap OID. The receiver takes them out of the
// notification's varbinds, leaving one of the three, but the Response must echo them all.
Pdu inform_pdu(std::int32_t request_id) {
  Pdu p;
  p.type = PduType::Inform;
  p.request_id = request_id;
  p.varbinds.push_back({{1, 3, 6, 1, 2, 1, 1, 3, 0}, Value::make_unsigned(tag::kTimeTicks, 5)});
  p.varbinds.push_back({{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, Value::make_oid({1, 3, 6, 1, 6, 3, 1, 1, 5, 3})});
  p.varbinds.push_back({{1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 3}, Value::make_integer(3)});
  return p;
}

// The keys decide the security level: null sends the message unauthenticated, keys without a
// privacy part give authNoPriv, full keys authPriv. Message ID 1234 is fixed so that a Report can
// be matched to it.
Bytes v3_inform(const std::string& engine, std::int32_t boots, std::int32_t time, const std::string& name,
                const UserKeys* keys, std::int32_t request_id = 77) {
  UsmSecurityParameters usm;
  usm.engine_id = engine;
  usm.engine_boots = boots;
  usm.engine_time = time;
  usm.user_name = name;
  ScopedPdu scoped;
  scoped.context_engine_id = engine;
  scoped.pdu = inform_pdu(request_id);
  return encode_v3_message(1234, 65507, true, usm, scoped, keys, 99);
}

// The Report's counter OID and the engine it announces.
std::pair<Oid, V3Frame> report_of(const Bytes& reply) {
  // The scoped PDU is decoded without keys, which works because Reports are sent unencrypted.
  const auto frame = decode_v3_frame(reply);
  const auto scoped = decode_scoped_pdu(frame.scoped_pdu_data);
  EXPECT_EQ(scoped.pdu.type, PduType::Report);
  return {scoped.pdu.varbinds.at(0).oid, frame};
}

TEST(ReceiverCore, ReportsForEveryFailedCheckAndResponsesAtTheRequestLevel) {
  auto keys = std::make_shared<UsmKeyCache>();
  const ReceiverCore core(std::make_shared<const EngineIdentity>(kEngine, 3), {user()}, keys);
  const auto ours = keys->keys(user(), kEngine);

  // Discovery: an empty engine ID gets our engine ID, boots and time.
  auto out = core.handle(v3_inform("", 0, 0, "", nullptr), kFrom);
  EXPECT_FALSE(out.notification);
  auto [oid, frame] = report_of(out.reply);
  EXPECT_EQ(oid, usm_stats::kUnknownEngineIds);
  EXPECT_EQ(frame.usm.engine_id, kEngine);
  EXPECT_EQ(frame.usm.engine_boots, 3);
  EXPECT_EQ(frame.msg_id, 1234);

  struct Case {
    const char* name;
    Bytes datagram;
    Oid report;
    // Expected only for the time window failures, where the digest has already been verified with
    // the user's keys.
    bool authenticated;
  };
  UsmUser wrong = user();
  wrong.auth->passphrase = "not-the-pass";
  const auto wrong_keys = keys->keys(wrong, kEngine);
  // The authentication passphrase stays right, so the digest check passes and the failure comes at
  // decryption.
  UsmUser wrong_priv = user();
  wrong_priv.priv->passphrase = "not-the-priv";
  const auto wrong_priv_keys = keys->keys(wrong_priv, kEngine);
  // Seven octets, so a valid ID, just not this receiver's. The keys are localised to it, which
  // leaves the engine ID as the reason for refusal.
  const std::string other_engine("\x80\x00\x00\x00\x01zz", 7);
  const auto other_keys = keys->keys(user(), other_engine);
  // The identity was created moments ago with boots 3, so its engine time is near 0: a time of 400
  // lies outside the 150 second window, and boots 2 is refused whatever the time.
  const Case cases[] = {
      {"unknown user", v3_inform(kEngine, 3, 0, "nobody", ours.get()), usm_stats::kUnknownUserNames, false},
      {"wrong digest", v3_inform(kEngine, 3, 0, "monitor", wrong_keys.get()), usm_stats::kWrongDigests, false},
      {"decryption error", v3_inform(kEngine, 3, 0, "monitor", wrong_priv_keys.get()), usm_stats::kDecryptionErrors,
       false},
      {"stale boots", v3_inform(kEngine, 2, 0, "monitor", ours.get()), usm_stats::kNotInTimeWindows, true},
      {"time far ahead", v3_inform(kEngine, 3, 400, "monitor", ours.get()), usm_stats::kNotInTimeWindows, true},
      {"another engine's inform", v3_inform(other_engine, 3, 0, "monitor", other_keys.get()),
       usm_stats::kUnknownEngineIds, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = core.handle(c.datagram, kFrom);
    EXPECT_FALSE(o.notification);
    // An empty reply has no frame to decode, so the case is recorded as failed and the others
    // still run.
    if (o.reply.empty()) {
      ADD_FAILURE() << "no report";
      continue;
    }
    auto [r, f] = report_of(o.reply);
    EXPECT_EQ(r, c.report);
    EXPECT_EQ(static_cast<bool>(f.flags & msg_flags::kAuth), c.authenticated);
    EXPECT_FALSE(f.flags & msg_flags::kPriv);
  }

  // In the window: a notification, and the Response encrypted like the request.
  auto good = core.handle(v3_inform(kEngine, 3, 1, "monitor", ours.get(), 55), kFrom);
  ASSERT_TRUE(good.notification);
  EXPECT_EQ(good.notification->kind, NotificationKind::V3Inform);
  EXPECT_EQ(good.notification->security_level, SecurityLevel::AuthPriv);
  EXPECT_EQ(good.notification->varbinds.size(), 1u);
  // The lookup returns the same keys for whichever engine and user it is asked, so decoding
  // succeeds only if the Response was protected with them.
  auto answer = decode_v3_message(good.reply, [&](std::string_view, std::string_view) { return ours; });
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->frame.flags & msg_flags::kPriv);
  EXPECT_EQ(answer->scoped.pdu.type, PduType::Response);
  EXPECT_EQ(answer->scoped.pdu.request_id, 55);
  EXPECT_EQ(answer->scoped.pdu.varbinds, inform_pdu(55).varbinds);

  // At authNoPriv the Response is not encrypted.
  UserKeys auth_only = *ours;
  // Done on a copy, because the original keys are shared with the cache the core uses.
  auth_only.priv.reset();
  auto plain = core.handle(v3_inform(kEngine, 3, 1, "monitor", &auth_only), kFrom);
  ASSERT_TRUE(plain.notification);
  EXPECT_EQ(plain.notification->security_level, SecurityLevel::AuthNoPriv);
  EXPECT_EQ(decode_v3_frame(plain.reply).flags & (msg_flags::kAuth | msg_flags::kPriv), msg_flags::kAuth);
}

TEST(ReceiverCore, CommunityInformsAndHostileBytes) {
  const ReceiverCore core(nullptr, {}, nullptr);
  CommunityMessage m;
  m.version = MessageVersion::V2c;
  m.community = "pub";
  m.pdu = inform_pdu(9);
  auto out = core.handle(encode_community_message(m), kFrom);
  ASSERT_TRUE(out.notification);
  EXPECT_EQ(out.notification->kind, NotificationKind::V2cInform);
  EXPECT_EQ(out.notification->uptime, 5u);
  const auto answer = decode_community_message(out.reply);
  EXPECT_EQ(answer.community, "pub");
  EXPECT_EQ(answer.pdu.type, PduType::Response);
  EXPECT_EQ(answer.pdu.request_id, 9);
  EXPECT_EQ(answer.pdu.varbinds, m.pdu.varbinds);

  // Without the two leading bindings, with a GET, or as bytes that do not decode: dropped.
  CommunityMessage bare = m;
  // Removes the uptime, so the trap OID moves to first place.
  bare.pdu.varbinds.erase(bare.pdu.varbinds.begin());
  CommunityMessage get = m;
  get.pdu.type = PduType::Get;
  // The three-octet entry announces four length octets but carries one. The last entry is 300
  // copies of 0x30, which read as sequence headers inside one another.
  const Bytes hostile[] = {encode_community_message(bare), encode_community_message(get), Bytes{0x30, 0x84, 0xff},
                           Bytes{}, Bytes(300, 0x30)};
  for (const auto& h : hostile) {
    auto o = core.handle(h, kFrom);
    EXPECT_FALSE(o.notification);
    EXPECT_TRUE(o.reply.empty());
  }
  // A v3 message to a receiver without users or identity is dropped without a word.
  EXPECT_TRUE(core.handle(v3_inform("", 0, 0, "", nullptr), kFrom).reply.empty());
}

TEST(EngineIdentity, ChecksAndFreshIds) {
  EXPECT_EQ(check_engine_identity("abcd", 1), "engine ID length 4 out of range (must be 5..=32 octets)");
  EXPECT_EQ(check_engine_identity(std::string(33, 'a'), 1), "engine ID length 33 out of range (must be 5..=32 octets)");
  // Five octets pass the length check, so this reaches the rule on content.
  EXPECT_EQ(check_engine_identity(std::string(5, '\0'), 1), "engine ID must not be all zero");
  EXPECT_TRUE(check_engine_identity(std::string(5, '\xff'), 1).has_value());
  EXPECT_EQ(check_engine_identity("abcde", 0), "engine boots 0 out of range (must be 1..=2147483647)");
  // The upper limit is inclusive; an empty result means the identity is accepted.
  EXPECT_FALSE(check_engine_identity("abcde", 2147483647));
  // The IDs are random, so one draw would prove little.
  for (int i = 0; i < 50; ++i) {
    const auto id = fresh_engine_id();
    EXPECT_EQ(id.size(), 17u);
    EXPECT_FALSE(check_engine_identity(id, 1));
  }
}

}  // namespace receiver_test
}  // namespace corvantis::snmp
