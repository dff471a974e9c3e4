// The user-based security model: password-to-key and key localisation (with a cache, since
// one localisation hashes a mebibyte), HMAC authentication, DES/3DES/AES privacy and the
// security processing of whole v3 messages. It serves both roles: the client, for which the
// agent is authoritative, and a receiver that is itself the authoritative engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/types.hpp"
#include "snmp/pdu.hpp"

namespace corvantis::snmp {

// The OIDs of the usmStats counters that agents return in Report PDUs.
namespace usm_stats {
inline const Oid kUnsupportedSecLevels{1, 3, 6, 1, 6, 3, 15, 1, 1, 1, 0};
inline const Oid kNotInTimeWindows{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0};
inline const Oid kUnknownUserNames{1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0};
inline const Oid kUnknownEngineIds{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0};
inline const Oid kWrongDigests{1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 0};
inline const Oid kDecryptionErrors{1, 3, 6, 1, 6, 3, 15, 1, 1, 6, 0};
}  // namespace usm_stats

inline constexpr std::size_t kMinPassphraseLength = 8;
inline constexpr std::int32_t kMaxEngineBoots = 2147483647;
inline constexpr std::int32_t kTimeWindowSeconds = 150;

std::size_t digest_length(SnmpAuthProtocol protocol) noexcept;
// Truncated HMAC length on the wire: 12 for MD5 and SHA-1, then 16, 24, 32, 48 (RFC 7860).
std::size_t mac_length(SnmpAuthProtocol protocol) noexcept;
// Key material a privacy protocol needs, its pre-IV included for DES and 3DES.
std::size_t priv_key_material_length(SnmpPrivProtocol protocol) noexcept;

// RFC 3414 A.2: hash of one mebibyte of the repeated passphrase.
Bytes password_to_key(SnmpAuthProtocol protocol, std::string_view passphrase);
// H(Ku || engineID || Ku).
Bytes localize_key(SnmpAuthProtocol protocol, ByteView ku, std::string_view engine_id);
// The privacy key material for an engine: the localised key, extended where the hash is
// shorter than the cipher needs (Blumenthal: append H(key); Reeder and 3DES: append the
// localisation of the key used as a passphrase), cut to the length the cipher uses.
Bytes localize_priv_key(SnmpAuthProtocol auth, SnmpPrivProtocol priv, ByteView priv_ku,
                        std::string_view engine_id);

Bytes hmac(SnmpAuthProtocol protocol, ByteView key, ByteView data);

// Encrypts a scoped PDU; fills `priv_params` with the salt the receiver needs.
Bytes encrypt_scoped_pdu(SnmpPrivProtocol protocol, ByteView key_material, std::int32_t boots,
                         std::int32_t time, std::uint64_t salt, ByteView plaintext,
                         std::string& priv_params);
std::optional<Bytes> decrypt_scoped_pdu(SnmpPrivProtocol protocol, ByteView key_material,
                                        std::int32_t boots, std::int32_t time,
                                        std::string_view priv_params, ByteView ciphertext);

// One USM user's secrets, checked: privacy needs authentication, passphrases are at least
// 8 octets.
struct UsmUser {
  std::string name;
  std::optional<SnmpV3AuthCreds> auth;
  std::optional<SnmpV3PrivCreds> priv;
};
// The user for SNMPv3 credentials, or the refusal text.
std::expected<UsmUser, std::string> usm_user_from_credentials(const SnmpV3Credentials& creds);

// A user's keys localised to one engine.
struct UserKeys {
  std::optional<SnmpAuthProtocol> auth;
  Bytes auth_key;
  std::optional<SnmpPrivProtocol> priv;
  Bytes priv_key;
};

// Localised keys by (protocols, passphrases, engine ID), and the privacy salt counter. Safe
// for concurrent use. Entries are keyed by a digest so passphrases are not kept as map keys.
class UsmKeyCache {
 public:
  UsmKeyCache();
  std::shared_ptr<const UserKeys> keys(const UsmUser& user, std::string_view engine_id);
  std::uint64_t next_salt() noexcept;

 private:
  Bytes master_key(SnmpAuthProtocol protocol, std::string_view passphrase);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const UserKeys>> localized_;
  std::unordered_map<std::string, Bytes> master_;
  std::atomic<std::uint64_t> salt_;
};

// ---- Whole messages ----------------------------------------------------------------------

// Encodes a v3 message. Without keys it goes out noAuthNoPriv; with keys at the user's level.
Bytes encode_v3_message(std::int32_t msg_id, std::int32_t max_size, bool reportable,
                        const UsmSecurityParameters& usm, const ScopedPdu& scoped,
                        const UserKeys* keys, std::uint64_t salt);

enum class UsmFailure {
  Malformed,             // does not decode
  UnsupportedSecurityModel,
  UnknownUserName,       // lookup found no such user for that engine
  UnsupportedSecLevel,   // the user has no key for the level the message claims
  WrongDigest,
  DecryptionError,
};
std::string_view describe(UsmFailure failure) noexcept;

struct IncomingV3 {
  V3Frame frame;  // views into the datagram
  ScopedPdu scoped;
  bool authenticated = false;
};

// Finds the keys of (user name, authoritative engine ID); null when the user is unknown.
using KeyLookup = std::function<std::shared_ptr<const UserKeys>(std::string_view user,
                                                                std::string_view engine_id)>;

// Decodes, authenticates and decrypts a v3 message. Time-window checks are left to the
// caller, whose role decides them.
std::expected<IncomingV3, UsmFailure> decode_v3_message(ByteView datagram, const KeyLookup& lookup);

}  // namespace corvantis::snmp
