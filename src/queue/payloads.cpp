#include "queue/payloads.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "core/error.hpp"

namespace corvantis::queue {

namespace {

// The passphrases of a credential with the words that name them in errors.
template <class F>
void for_each_passphrase(SnmpCredentials& creds, F&& f) {
  auto* v3 = std::get_if<SnmpV3Credentials>(&creds.auth);
  if (v3 == nullptr) return;
  if (v3->auth) f(v3->auth->passphrase, std::string_view("auth"));
  if (v3->priv_) f(v3->priv_->passphrase, std::string_view("privacy"));
}

}  // namespace

DedupPayload seal_secrets(DedupPayload payload, const secret::Cipher* cipher) {
  if (!payload.snmp_credentials) return payload;
  for_each_passphrase(*payload.snmp_credentials, [&](std::string& passphrase, std::string_view which) {
    if (cipher == nullptr)
      throw Error("cannot seal the SNMPv3 " + std::string(which) + " passphrase of a job payload: " +
                  secret::SecretError::key_required().message());
    passphrase = secret::encrypt(*cipher, passphrase);
  });
  return payload;
}

std::expected<DedupPayload, std::string> open_secrets(DedupPayload payload, const secret::Cipher* cipher) {
  if (!payload.snmp_credentials) return payload;
  std::optional<std::string> failure;
  for_each_passphrase(*payload.snmp_credentials, [&](std::string& passphrase, std::string_view which) {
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
  if (failure) return std::unexpected(std::move(*failure));
  return payload;
}

bool is_manual(const json::Value& payload) noexcept {
  if (!payload.is_object()) return false;
  const json::Value* m = payload.find("manual");
  return m && m->is_bool() && *m->as_bool();
}

std::string profile_apply_dedupe_key(const ProfileApplyPayload& p) {
  std::string key = boost::uuids::to_string(p.device_id);
  key.append(":").append(p.profile_name).append(":").append(p.profile_version);
  return key;
}

std::string notification_dedupe_key(const NotificationDispatchPayload& p) {
  const auto trigger = json::Words<NotificationTrigger>::words[static_cast<std::size_t>(p.trigger)];
  std::string key = "notify:";
  key.append(boost::uuids::to_string(p.alert_id)).append(":").append(boost::uuids::to_string(p.channel_id));
  key.append(":").append(trigger);
  return key;
}

std::string device_dedupe_key(const Uuid& device_id) { return boost::uuids::to_string(device_id); }

}  // namespace corvantis::queue
