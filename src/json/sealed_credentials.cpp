/*
 * Converts SNMP credentials to and from their stored JSON form. SNMPv3 credentials are handed to
 * the secret box's own wrappers, while a community is encrypted here and marked in its object.
 * Reading takes three steps: parse the credential, ask holds_sealed_community about the same JSON
 * value, then pass both to open_snmp_auth. check_key follows that path to test a key.
 */
#include "json/sealed_credentials.hpp"

#include "json/core_forms.hpp"

namespace corvantis::json {

std::expected<Value, secret::SecretError> sealed_snmp_auth(const SnmpAuth& auth, const secret::Cipher* cipher) {
  const auto* community = std::get_if<SnmpCommunity>(&auth);
  if (community == nullptr) {
    auto sealed = secret::encrypt_snmp_auth(auth, cipher);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return to_value(*sealed);
  }
  if (cipher == nullptr) return std::unexpected(secret::SecretError::key_required());
  SnmpCommunity sealed{community->version, secret::encrypt(*cipher, community->community)};
  Value out = to_value(SnmpAuth(std::move(sealed)));
  // Added after conversion, because the credential form has no field for the mark.
  out[kSealedCommunityMember] = Value(true);
  return out;
}

bool holds_sealed_community(const Value& stored) noexcept {
  const Value* mark = stored.is_object() ? stored.find(kSealedCommunityMember) : nullptr;
  return mark != nullptr && mark->as_bool() == std::optional<bool>(true);
}

std::expected<SnmpAuth, secret::SecretError> open_snmp_auth(SnmpAuth stored, bool sealed_community,
                                                            const secret::Cipher* cipher) {
  // Points into stored, so the decrypted text written below is part of what is returned.
  auto* community = std::get_if<SnmpCommunity>(&stored);
  if (community == nullptr) return secret::decrypt_snmp_auth(std::move(stored), cipher);
  if (cipher == nullptr) return std::unexpected(secret::SecretError::key_required());
  if (!sealed_community) return stored;
  auto opened = secret::decrypt(*cipher, community->community);
  if (!opened) return std::unexpected(std::move(opened.error()));
  community->community = std::move(*opened);
  return stored;
}

secret::KeyCheck check_key(const Value& stored, const secret::Cipher& cipher) {
  secret::KeyCheck out;
  auto read = from_value<SnmpAuth>(stored);
  if (!read) return out;
  const bool sealed_community = holds_sealed_community(stored);
  // Without pass phrases nothing would test the key, and opening would wrongly count as a success.
  if (const auto* v3 = std::get_if<SnmpV3Credentials>(&*read); v3 != nullptr && !v3->auth && !v3->priv_) return out;
  if (std::holds_alternative<SnmpCommunity>(*read) && !sealed_community) return out;
  // Only the outcome matters here; the opened credential is dropped.
  if (open_snmp_auth(std::move(*read), sealed_community, &cipher)) {
    ++out.opened;
  } else {
    ++out.unopened;
  }
  return out;
}

}  // namespace corvantis::json
