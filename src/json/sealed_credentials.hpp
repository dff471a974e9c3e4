// The stored form of an SNMP credential, shared by every holder that keeps one at rest (the
// device store, the discovery configuration store, the queued dedup payload): the credential's
// own JSON form with every secret replaced by the secret box's stored text in its place, the
// SNMPv3 pass phrases and the SNMPv1/v2c community alike. Pure functions.
//
// How a sealed community is told apart from one stored in clear before communities were
// sealed: a community is operator text and may look like anything, the secret box's base64
// included, so its text cannot say it. The object that holds it says it instead: a sealed
// community's object carries the member "sealed" with the value true beside the community. The
// credential form has no such member, its readers skip it and its writers never write it, so no
// community an operator sends can produce it, and a row written before holds it nowhere. A
// community object without it reads as the clear community; the next save seals it.
#pragma once

#include <expected>
#include <string_view>

#include "core/secret.hpp"
#include "core/types.hpp"
#include "json/value.hpp"

namespace corvantis::json {

inline constexpr std::string_view kSealedCommunityMember = "sealed";

// The stored JSON value of `auth` (keys sorted): an SNMPv3 credential with its pass phrases
// sealed (as secret::encrypt_snmp_auth does), a community credential with its community sealed
// and marked. Every credential needs the key: without one it fails with KeyRequired.
std::expected<Value, secret::SecretError> sealed_snmp_auth(const SnmpAuth& auth, const secret::Cipher* cipher);

// Whether `stored` (one stored credential object) holds a sealed community.
bool holds_sealed_community(const Value& stored) noexcept;

// Opens a credential read from its stored value; `sealed_community` is holds_sealed_community of
// that value. A community marked sealed is opened; one not marked is the clear community of an
// older row. Without a key every credential fails with KeyRequired, the clear community too: a
// community can then be neither stored nor read, like every other secret.
std::expected<SnmpAuth, secret::SecretError> open_snmp_auth(SnmpAuth stored, bool sealed_community,
                                                            const secret::Cipher* cipher);

// Tries `cipher` on the sealed secrets of one stored credential value: a sealed community and
// the SNMPv3 pass phrases. A credential with none (a clear community, SNMPv3 without pass
// phrases) or whose value does not read counts in neither.
secret::KeyCheck check_key(const Value& stored, const secret::Cipher& cipher);

}  // namespace corvantis::json
