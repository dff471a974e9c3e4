/*
 * Sealing and opening treat trouble in opposite ways: sealing hands a missing key back to the
 * caller as an error, while opening logs a warning and answers absent.
 */
#include "config_store/stored_secrets.hpp"

#include "logging/log.hpp"

namespace corvantis::config_store {

std::expected<std::optional<std::string>, secret::SecretError> channel_secret_encrypt(
    const std::optional<std::string>& plain, const secret::Cipher* cipher) {
  if (!plain || plain->empty()) return std::optional<std::string>{};
  // Tested after the blank check, so a document without a secret can be saved when no key is
  // configured.
  if (cipher == nullptr) return std::unexpected(secret::SecretError::key_required());
  return std::optional<std::string>{secret::encrypt(*cipher, *plain)};
}

std::optional<std::string> channel_secret_decrypt(const std::optional<std::string>& stored,
                                                  const secret::Cipher* cipher) {
  // Comes before the key check, so an absent secret causes no warning on an installation without a
  // key.
  if (!stored) return std::nullopt;
  if (cipher == nullptr) {
    CORVANTIS_LOG_WARN(kSecretLogTarget,
                       "an encrypted notification secret is stored but no CORVANTIS_SECRET_KEY is "
                       "configured \xE2\x80\x94 treating it as absent");
    return std::nullopt;
  }
  auto plain = secret::decrypt(*cipher, *stored);
  if (!plain) {
    CORVANTIS_LOG_WARN(kSecretLogTarget, "failed to decrypt a notification secret \xE2\x80\x94 treating it as absent",
                       field("error", plain.error().message()));
    return std::nullopt;
  }
  return std::move(*plain);
}

}  // namespace corvantis::config_store
