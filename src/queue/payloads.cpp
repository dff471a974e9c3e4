/*
 * Converts job payloads at the edge between memory and the queue. sealed_payload encrypts the
 * secrets of a DedupPayload on the way in and open_secrets reverses it on the way out; both walk
 * the SNMPv3 passphrases with one helper and treat a community separately, since its sealed form
 * carries a mark in the JSON. The remaining functions read the manual flag and build the texts
 * used as dedupe keys.
 */
#include "queue/payloads.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "core/error.hpp"
#include "json/sealed_credentials.hpp"

namespace corvantis::queue {

namespace {

// The passphrases of a credential with the words that name them in errors.
template <class F>
void for_each_passphrase(SnmpCredentials& creds, F&& f) {
  // Any other kind of credential, a community included, gets no call at all. The callback receives
  // the passphrase by reference and replaces it in place.
  auto* v3 = std::get_if<SnmpV3Credentials>(&creds.auth);
  if (v3 == nullptr) return;
  if (v3->auth) f(v3->auth->passphrase, std::string_view("auth"));
  if (v3->priv_) f(v3->priv_->passphrase, std::string_view("privacy"));
}

}  // namespace

json::Value sealed_payload(const DedupPayload& payload, const secret::Cipher* cipher) {
  // Works on a copy, so the caller's payload keeps its clear secrets.
  DedupPayload sealed = payload;
  std::optional<json::Value> community;
  if (sealed.snmp_credentials) {
    for_each_passphrase(*sealed.snmp_credentials, [&](std::string& passphrase, std::string_view which) {
      // Reached only for a passphrase that exists, so a v3 user without any can be written without
      // a key.
      if (cipher == nullptr)
        throw Error("cannot seal the SNMPv3 " + std::string(which) + " passphrase of a job payload: " +
                    secret::SecretError::key_required().message());
      passphrase = secret::encrypt(*cipher, passphrase);
    });
    if (std::holds_alternative<SnmpCommunity>(sealed.snmp_credentials->auth)) {
      auto stored = json::sealed_snmp_auth(sealed.snmp_credentials->auth, cipher);
      if (!stored) throw Error("cannot seal the SNMP community of a job payload: " + stored.error().message());
      community = std::move(*stored);
    }
  }
  json::Value out = json::to_value(sealed);
  // Must follow to_value: the typed copy still holds the community in clear, and this overwrites
  // it with the sealed form.
  if (community) out["snmp_credentials"]["auth"] = std::move(*community);
  return out;
}

std::expected<DedupPayload, std::string> open_secrets(DedupPayload payload, const json::Value& value,
                                                      const secret::Cipher* cipher) {
  // Without credentials there is nothing to open, so no key is needed.
  if (!payload.snmp_credentials) return payload;
  std::optional<std::string> failure;
  for_each_passphrase(*payload.snmp_credentials, [&](std::string& passphrase, std::string_view which) {
    // The helper cannot be stopped midway; this keeps the first failure, so auth is reported
    // before privacy.
    if (failure) return;
    auto opened = cipher ? secret::decrypt(*cipher, passphrase)
                         : std::expected<std::string, secret::SecretError>(
                               std::unexpected(secret::SecretError::key_required()));
    if (!opened) {
      failure = "cannot open the SNMPv3 " + std::string(which) + " passphrase of `snmp_credentials`: " +
                opened.error().message();
      return;
    }
    passphrase = std::move(*opened);
  });
  // One failure drops the whole payload, so no half-opened credentials get out.
  if (failure) return std::unexpected(std::move(*failure));
  if (auto* community = std::get_if<SnmpCommunity>(&payload.snmp_credentials->auth)) {
    // Only the object form carries the mark; the writer never writes another form.
    const json::Value* credentials = value.is_object() ? value.find("snmp_credentials") : nullptr;
    // Stays null for the positional array form, which is then treated as unmarked.
    const json::Value* auth = credentials && credentials->is_object() ? credentials->find("auth") : nullptr;
    auto opened = json::open_snmp_auth(*community, auth && json::holds_sealed_community(*auth), cipher);
    if (!opened) return std::unexpected("cannot open the SNMP community of `snmp_credentials`: " + opened.error().message());
    payload.snmp_credentials->auth = std::move(*opened);
  }
  return payload;
}

bool is_manual(const json::Value& payload) noexcept {
  if (!payload.is_object()) return false;
  // The type is tested before the value is read, so 1 and "true" give false.
  const json::Value* m = payload.find("manual");
  return m && m->is_bool() && *m->as_bool();
}

std::string profile_apply_dedupe_key(const ProfileApplyPayload& p) {
  std::string key = boost::uuids::to_string(p.device_id);
  key.append(":").append(p.profile_name).append(":").append(p.profile_version);
  return key;
}

// Alert id first, then channel id, the reverse of the struct's order. The trigger is part of the
// key, so "cleared" and "activated" for the same alert and channel get different keys. Its word is
// looked up by enum value, so the Words table must keep the enumerators' order.
std::string notification_dedupe_key(const NotificationDispatchPayload& p) {
  const auto trigger = json::Words<NotificationTrigger>::words[static_cast<std::size_t>(p.trigger)];
  std::string key = "notify:";
  key.append(boost::uuids::to_string(p.alert_id)).append(":").append(boost::uuids::to_string(p.channel_id));
  key.append(":").append(trigger);
  return key;
}

// The bare id names no job kind, so two kinds for one device get the same text.
std::string device_dedupe_key(const Uuid& device_id) { return boost::uuids::to_string(device_id); }

}  // namespace corvantis::queue
