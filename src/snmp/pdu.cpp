/*
 * Encodes and decodes SNMP messages in BER: the PDU itself, the v1/v2c community message around
 * it, and the v3 frame around a scoped PDU. Decoders read fields in wire order through nested
 * BerReaders and throw BerError when a value is out of range or octets are left over, while
 * encoders append to a Bytes buffer. peek_version tells a caller which decoder fits. The v3 frame
 * functions treat the scoped PDU as raw octets, so it is encoded before encode_v3_frame and
 * decoded, after any decryption, by decode_scoped_pdu.
 */
#include "snmp/pdu.hpp"

#include <fmt/format.h>

namespace corvantis::snmp {

// The status is the index into the table, so the names must stay in the order of their codes: 5
// gives genErr and 18 gives inconsistentName. 19 and -1 lie outside and come back as the text of
// the number.
std::string error_status_name(std::int64_t status) {
  static constexpr const char* kNames[] = {
      "noError",    "tooBig",          "noSuchName",          "badValue",
      "readOnly",   "genErr",          "noAccess",            "wrongType",
      "wrongLength", "wrongEncoding",  "wrongValue",          "noCreation",
      "inconsistentValue", "resourceUnavailable", "commitFailed", "undoFailed",
      "authorizationError", "notWritable", "inconsistentName"};
  if (status >= 0 && status < static_cast<std::int64_t>(std::size(kNames))) return kNames[status];
  return std::to_string(status);
}

namespace {

std::int32_t to_i32(std::int64_t v, std::string_view what) {
  // The range is checked before the cast, which would otherwise turn 4294967297 into 1 without
  // notice.
  if (v < INT32_MIN || v > INT32_MAX) throw BerError(fmt::format("{} {} is out of range", what, v));
  return static_cast<std::int32_t>(v);
}

// The bounds are the first and last PduType values, and the enum has no gaps between them, so a
// tag that passes can be cast to PduType.
bool is_pdu_tag(std::uint8_t t) { return t >= 0xA0 && t <= 0xA8; }

}  // namespace

void put_pdu(Bytes& out, const Pdu& pdu) {
  const std::size_t body = begin_tlv(out, static_cast<std::uint8_t>(pdu.type));
  if (pdu.type == PduType::TrapV1) {
    // A TrapV1 PDU whose trap is unset is encoded from default fields, so an empty optional is not
    // dereferenced. The default object is a named local because t may refer to it until the last
    // field is written.
    const TrapV1Fields empty;
    const TrapV1Fields& t = pdu.trap ? *pdu.trap : empty;
    put_oid(out, t.enterprise);
    put_octets(out, t.agent_addr, tag::kIpAddress);
    put_integer(out, t.generic_trap);
    put_integer(out, t.specific_trap);
    put_unsigned(out, tag::kTimeTicks, t.time_stamp);
  } else {
    put_integer(out, pdu.request_id);
    put_integer(out, pdu.error_status);
    put_integer(out, pdu.error_index);
  }
  put_varbind_list(out, pdu.varbinds);
  end_tlv(out, body);
}

// The tag picks one of two layouts: TrapV1 has five fields of its own, the other types share
// request-id, error-status and error-index. Both end in the varbind list, after which nothing may
// follow.
Pdu decode_pdu(const Tlv& tlv) {
  if (!is_pdu_tag(tlv.tag)) throw BerError(fmt::format("unknown PDU type 0x{:02x}", tlv.tag));
  Pdu pdu;
  pdu.type = static_cast<PduType>(tlv.tag);
  BerReader r(tlv.content);
  if (pdu.type == PduType::TrapV1) {
    TrapV1Fields t;
    t.enterprise = decode_oid(r.read(tag::kOid, "enterprise").content);
    auto addr = r.read(tag::kIpAddress, "agent-addr").content;
    // This check is what makes the four-octet rule of TrapV1Fields hold for decoded traps.
    if (addr.size() != 4) throw BerError("agent-addr is not four octets");
    t.agent_addr.assign(reinterpret_cast<const char*>(addr.data()), addr.size());
    t.generic_trap = r.read_integer("generic-trap");
    t.specific_trap = r.read_integer("specific-trap");
    t.time_stamp = decode_unsigned(r.read(tag::kTimeTicks, "time-stamp").content, 32);
    pdu.trap = std::move(t);
  } else {
    // The integers arrive wider than the 32-bit fields of Pdu, so a request-id of 2147483648 is
    // rejected rather than wrapped to a negative one.
    pdu.request_id = to_i32(r.read_integer("request-id"), "request-id");
    pdu.error_status = to_i32(r.read_integer("error-status"), "error-status");
    pdu.error_index = to_i32(r.read_integer("error-index"), "error-index");
  }
  decode_varbind_list(r.read(tag::kSequence, "varbind list").content, pdu.varbinds);
  if (!r.at_end()) throw BerError("PDU with trailing data");
  return pdu;
}

MessageVersion peek_version(ByteView datagram) {
  BerReader outer(datagram);
  BerReader msg(outer.read(tag::kSequence, "message").content);
  const auto v = msg.read_integer("version");
  // The accepted numbers are exactly the MessageVersion values, so the cast gives a named
  // enumerator and callers can switch over it without a default. 2 is refused.
  if (v != 0 && v != 1 && v != 3) throw BerError(fmt::format("unsupported SNMP version {}", v));
  return static_cast<MessageVersion>(v);
}

namespace {
// Room for a whole message in one block: the framing, and per varbind its OID and a small value.
std::size_t encoded_size_guess(std::size_t fixed, const Pdu& pdu) {
  // The result only sizes a reserve, so a low guess costs a reallocation, not a wrong message.
  // With a six-character community and no varbinds it is 6 + 32 = 38.
  std::size_t n = fixed + 32;
  for (const auto& vb : pdu.varbinds) n += 12 + vb.oid.size() + vb.value.octets.size() + vb.value.oid.size();
  return n;
}
}  // namespace

Bytes encode_community_message(MessageVersion version, std::string_view community, const Pdu& pdu) {
  Bytes out;
  out.reserve(encoded_size_guess(community.size(), pdu));
  // The outer SEQUENCE stays open while put_pdu opens and closes its own TLV inside it, so the
  // end_tlv calls run innermost first.
  const std::size_t body = begin_tlv(out, tag::kSequence);
  put_integer(out, static_cast<std::int32_t>(version));
  put_octets(out, community);
  put_pdu(out, pdu);
  end_tlv(out, body);
  return out;
}

Bytes encode_community_message(const CommunityMessage& m) {
  return encode_community_message(m.version, m.community, m.pdu);
}

CommunityMessage decode_community_message(ByteView datagram) {
  BerReader outer(datagram);
  BerReader r(outer.read(tag::kSequence, "message").content);
  CommunityMessage m;
  const auto v = r.read_integer("version");
  // Version 3 is refused here although peek_version accepts it, because a v3 message has no
  // community after the version.
  if (v != 0 && v != 1) throw BerError(fmt::format("not a community message (version {})", v));
  m.version = static_cast<MessageVersion>(v);
  m.community = r.read_octets("community");
  // Read without an expected tag, since the tag is what tells the PDU types apart; decode_pdu
  // rejects one it does not know.
  m.pdu = decode_pdu(r.read());
  if (!r.at_end()) throw BerError("message with trailing data");
  return m;
}

void put_scoped_pdu(Bytes& out, const ScopedPdu& s) {
  // reserve takes a total capacity, not an increment, so what out already holds is added.
  out.reserve(out.size() + encoded_size_guess(s.context_engine_id.size() + s.context_name.size(), s.pdu));
  const std::size_t body = begin_tlv(out, tag::kSequence);
  put_octets(out, s.context_engine_id);
  put_octets(out, s.context_name);
  put_pdu(out, s.pdu);
  end_tlv(out, body);
}

ScopedPdu decode_scoped_pdu(ByteView data) {
  BerReader outer(data);
  BerReader r(outer.read(tag::kSequence, "scoped PDU").content);
  ScopedPdu s;
  s.context_engine_id = r.read_octets("contextEngineID");
  s.context_name = r.read_octets("contextName");
  s.pdu = decode_pdu(r.read());
  // Only the inner reader is tested for leftovers. The same test on outer would refuse decrypted
  // data that ends in padding.
  if (!r.at_end()) throw BerError("scoped PDU with trailing data");
  return s;
}

// Splits the message without checking the digest or decrypting. scoped_pdu_data points into the
// datagram, whose memory must therefore outlive the frame; the USM fields are copied into strings.
V3Frame decode_v3_frame(ByteView datagram) {
  BerReader outer(datagram);
  BerReader r(outer.read(tag::kSequence, "message").content);
  if (r.read_integer("version") != 3) throw BerError("not an SNMPv3 message");
  V3Frame f;
  {
    BerReader g(r.read(tag::kSequence, "msgGlobalData").content);
    const auto id = g.read_integer("msgID");
    const auto max = g.read_integer("msgMaxSize");
    if (id < 0 || id > INT32_MAX) throw BerError("msgID out of range");
    // Checked while the value is still wide: 483 is refused, 484 passes, and the cast below cannot
    // truncate.
    if (max < 484 || max > INT32_MAX) throw BerError("msgMaxSize out of range");
    f.msg_id = static_cast<std::int32_t>(id);
    f.max_size = static_cast<std::int32_t>(max);
    auto flags = g.read(tag::kOctetString, "msgFlags").content;
    if (flags.size() != 1) throw BerError("msgFlags is not one octet");
    f.flags = flags[0];
    const auto model = g.read_integer("msgSecurityModel");
    if (model < 1 || model > INT32_MAX) throw BerError("msgSecurityModel out of range");
    f.security_model = static_cast<std::int32_t>(model);
  }
  auto sec = r.read(tag::kOctetString, "msgSecurityParameters").content;
  // For another security model usm keeps its defaults and auth_params_offset stays 0, so callers
  // must look at security_model first.
  if (f.security_model == kUsmSecurityModel) {
    BerReader so(sec);
    BerReader s(so.read(tag::kSequence, "UsmSecurityParameters").content);
    f.usm.engine_id = s.read_octets("msgAuthoritativeEngineID");
    const auto boots = s.read_integer("msgAuthoritativeEngineBoots");
    const auto time = s.read_integer("msgAuthoritativeEngineTime");
    if (boots < 0 || boots > INT32_MAX || time < 0 || time > INT32_MAX) {
      throw BerError("engine boots or time out of range");
    }
    f.usm.engine_boots = static_cast<std::int32_t>(boots);
    f.usm.engine_time = static_cast<std::int32_t>(time);
    f.usm.user_name = s.read_octets("msgUserName");
    auto auth = s.read(tag::kOctetString, "msgAuthenticationParameters").content;
    f.usm.auth_params.assign(reinterpret_cast<const char*>(auth.data()), auth.size());
    // This works because the content is a view into the datagram, not a copy: if it starts 58
    // octets in, the pointers differ by 58.
    f.auth_params_offset = static_cast<std::size_t>(auth.data() - datagram.data());
    f.usm.priv_params = s.read_octets("msgPrivacyParameters");
    if (!s.at_end()) throw BerError("UsmSecurityParameters with trailing data");
  }
  Tlv data = r.read();
  // The privacy flag and the tag have to agree. Ciphertext is passed on without its OCTET STRING
  // header, but a clear scoped PDU keeps its SEQUENCE header because decode_scoped_pdu reads that
  // itself.
  if ((f.flags & msg_flags::kPriv) != 0) {
    if (data.tag != tag::kOctetString) throw BerError("encrypted message without encryptedPDU");
    f.scoped_pdu_data = data.content;
  } else {
    if (data.tag != tag::kSequence) throw BerError("plaintext message without a scoped PDU");
    f.scoped_pdu_data = data.whole;
  }
  if (!r.at_end()) throw BerError("message with trailing data");
  return f;
}

EncodedV3 encode_v3_frame(std::int32_t msg_id, std::int32_t max_size, std::uint8_t flags,
                          const UsmSecurityParameters& usm, ByteView scoped_pdu_data,
                          bool encrypted) {
  Bytes global;
  put_integer(global, msg_id);
  put_integer(global, max_size);
  const char f = static_cast<char>(flags);
  // The explicit length keeps a flags value of 0 as one octet; a view built from the pointer alone
  // would look for a terminator.
  put_octets(global, std::string_view(&f, 1));
  put_integer(global, kUsmSecurityModel);

  // Security parameters; note where the authentication parameters' content sits in them.
  Bytes params;
  put_octets(params, usm.engine_id);
  put_integer(params, usm.engine_boots);
  put_integer(params, usm.engine_time);
  put_octets(params, usm.user_name);
  const std::size_t auth_tlv_start = params.size();
  put_octets(params, usm.auth_params);
  // What remains is the length of the TLV header. With 30 octets before it and a 12-octet digest,
  // params has grown to 44, and 44 - 12 - 30 = 2.
  const std::size_t auth_in_params = params.size() - usm.auth_params.size() - auth_tlv_start;
  put_octets(params, usm.priv_params);
  Bytes sec_seq;
  put_tlv(sec_seq, tag::kSequence, params);
  // Header sizes are measured rather than assumed, because a BER length field grows once the
  // content passes 127 octets.
  const std::size_t seq_header = sec_seq.size() - params.size();

  Bytes body;
  put_integer(body, 3);
  put_tlv(body, tag::kSequence, global);
  const std::size_t before_sec = body.size();
  put_tlv(body, tag::kOctetString, sec_seq);
  const std::size_t sec_header = body.size() - sec_seq.size() - before_sec;
  // Mirrors decode_v3_frame: ciphertext needs an OCTET STRING around it, while a clear scoped PDU
  // is already a complete TLV and is inserted as it is.
  if (encrypted) {
    put_tlv(body, tag::kOctetString, scoped_pdu_data);
  } else {
    body.insert(body.end(), scoped_pdu_data.begin(), scoped_pdu_data.end());
  }
  EncodedV3 out;
  out.bytes.reserve(body.size() + 4);
  put_tlv(out.bytes, tag::kSequence, body);
  const std::size_t outer_header = out.bytes.size() - body.size();
  // Adds up everything in front of the digest, from the outside in. With an outer header of 2, 20
  // octets before the security parameters, headers of 2 and 2, 30 octets before the digest's TLV
  // and its header of 2, the offset is 58.
  out.auth_params_offset = outer_header + before_sec + sec_header + seq_header + auth_tlv_start + auth_in_params;
  return out;
}

}  // namespace corvantis::snmp
