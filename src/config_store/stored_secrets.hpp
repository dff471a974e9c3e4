// The conversions between a secret in plain text and its sealed stored form, shared by the
// stores that keep secrets at rest (notification channels, provider settings).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace corvantis::config_store {

// The log target of the secret conversions' warnings.
inline constexpr std::string_view kSecretLogTarget = "corvantis_config_store::notification_channel";

// Seals a secret before it is written. Absent and empty both become absent (an empty secret
// is never stored); a non-empty secret without a key fails with KeyRequired.
std::expected<std::optional<std::string>, secret::SecretError> channel_secret_encrypt(
    const std::optional<std::string>& plain, const secret::Cipher* cipher);

// Opens a stored secret of a settings document. Never fails: a stored value that cannot be
// opened (no key configured, another key, altered text) reads as absent with a warning, so
// a key rotation never makes the rest of the document unreadable.
std::optional<std::string> channel_secret_decrypt(const std::optional<std::string>& stored,
                                                  const secret::Cipher* cipher);

}  // namespace corvantis::config_store
