// SNMP PDUs and the message framings that carry them: the v1/v2c community message and the
// v3 message with its scoped PDU. Security processing of v3 lives in usm.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/ber.hpp"

namespace corvantis::snmp {

enum class PduType : std::uint8_t {
  Get = 0xA0,
  GetNext = 0xA1,
  Response = 0xA2,
  Set = 0xA3,
  TrapV1 = 0xA4,
  GetBulk = 0xA5,
  Inform = 0xA6,
  TrapV2 = 0xA7,
  Report = 0xA8,
};

enum ErrorStatus : std::int32_t {
  kNoError = 0,
  kTooBig = 1,
  kNoSuchName = 2,
  kBadValue = 3,
  kReadOnly = 4,
  kGenErr = 5,
};
// "tooBig", "noSuchName", ...; the number for codes without a name.
std::string error_status_name(std::int64_t status);

// The fields only an SNMPv1 Trap-PDU has.
struct TrapV1Fields {
  Oid enterprise;
  std::string agent_addr;  // four octets
  std::int64_t generic_trap = 0;
  std::int64_t specific_trap = 0;
  std::uint64_t time_stamp = 0;
  friend bool operator==(const TrapV1Fields&, const TrapV1Fields&) = default;
};

struct Pdu {
  PduType type = PduType::Get;
  std::int32_t request_id = 0;
  // For GetBulk these two carry non-repeaters and max-repetitions.
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;
  std::vector<VarBind> varbinds;
  std::optional<TrapV1Fields> trap;  // set only for TrapV1
  friend bool operator==(const Pdu&, const Pdu&) = default;
};

void put_pdu(Bytes& out, const Pdu& pdu);
Pdu decode_pdu(const Tlv& tlv);

enum class MessageVersion : std::int32_t { V1 = 0, V2c = 1, V3 = 3 };

// The version field of any SNMP message, without decoding the rest.
MessageVersion peek_version(ByteView datagram);

struct CommunityMessage {
  MessageVersion version = MessageVersion::V2c;
  std::string community;
  Pdu pdu;
};
Bytes encode_community_message(const CommunityMessage& msg);
// The same without a message object to build (and the PDU to copy into it).
Bytes encode_community_message(MessageVersion version, std::string_view community, const Pdu& pdu);
CommunityMessage decode_community_message(ByteView datagram);

// ---- SNMPv3 framing ----------------------------------------------------------------------

namespace msg_flags {
inline constexpr std::uint8_t kAuth = 0x01;
inline constexpr std::uint8_t kPriv = 0x02;
inline constexpr std::uint8_t kReportable = 0x04;
}  // namespace msg_flags

inline constexpr std::int32_t kUsmSecurityModel = 3;

struct ScopedPdu {
  std::string context_engine_id;
  std::string context_name;
  Pdu pdu;
};
void put_scoped_pdu(Bytes& out, const ScopedPdu& scoped);
// Decodes the first TLV of `data`; privacy padding after it is ignored.
ScopedPdu decode_scoped_pdu(ByteView data);

struct UsmSecurityParameters {
  std::string engine_id;
  std::int32_t engine_boots = 0;
  std::int32_t engine_time = 0;
  std::string user_name;
  std::string auth_params;
  std::string priv_params;
};

// A v3 message split into its parts, with views into the datagram it came from.
struct V3Frame {
  std::int32_t msg_id = 0;
  std::int32_t max_size = 0;
  std::uint8_t flags = 0;
  std::int32_t security_model = 0;
  UsmSecurityParameters usm;
  // Offset of the authentication parameters' content within the datagram, for the HMAC check.
  std::size_t auth_params_offset = 0;
  // The scoped PDU's TLV when sent in clear, or the encryptedPDU octets.
  ByteView scoped_pdu_data;
};
V3Frame decode_v3_frame(ByteView datagram);

// Encodes a v3 message around an already encoded (and possibly encrypted) scoped PDU. The
// returned offset locates the authentication parameters' content for the HMAC patch.
struct EncodedV3 {
  Bytes bytes;
  std::size_t auth_params_offset = 0;
};
EncodedV3 encode_v3_frame(std::int32_t msg_id, std::int32_t max_size, std::uint8_t flags,
                          const UsmSecurityParameters& usm, ByteView scoped_pdu_data,
                          bool encrypted);

}  // namespace corvantis::snmp
