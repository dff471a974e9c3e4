// The secret box: every stored secret is sealed on its own with AES-256-GCM under the key of
// CORVANTIS_SECRET_KEY and kept as base64(nonce[12] || ciphertext || tag[16]).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/types.hpp"

namespace corvantis::secret {

class SecretError {
 public:
  enum class Kind : std::uint8_t {
    KeyNotSet,
    KeyNotBase64,
    KeyWrongLength,
    CiphertextNotBase64,
    CiphertextTooShort,
    DecryptionFailed,
    NotUtf8,
    KeyRequired,
  };

  static SecretError key_not_set() { return SecretError(Kind::KeyNotSet, {}); }
  static SecretError key_not_base64(std::string cause) { return SecretError(Kind::KeyNotBase64, std::move(cause)); }
  static SecretError key_wrong_length(std::size_t got) {
    return SecretError(Kind::KeyWrongLength, std::to_string(got));
  }
  static SecretError ciphertext_not_base64(std::string cause) {
    return SecretError(Kind::CiphertextNotBase64, std::move(cause));
  }
  static SecretError ciphertext_too_short() { return SecretError(Kind::CiphertextTooShort, {}); }
  static SecretError decryption_failed() { return SecretError(Kind::DecryptionFailed, {}); }
  static SecretError not_utf8(std::string cause) { return SecretError(Kind::NotUtf8, std::move(cause)); }
  static SecretError key_required() { return SecretError(Kind::KeyRequired, {}); }

  Kind kind() const noexcept { return kind_; }
  // The carried value's text (the decoder's error, the length), empty for the others.
  const std::string& detail() const noexcept { return detail_; }
  std::string message() const;
  // The variant name, with the carried value in parentheses where there is one.
  std::string debug_string() const;

  friend bool operator==(const SecretError&, const SecretError&) = default;

 private:
  SecretError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A secret box failure thrown by a store that seals or opens secrets, its message the box's own
// with no context added: a caller tells a missing key (the operator's to configure, answered
// with that message) from a fault by `secret_error()`.
class SecretBoxError : public Error {
 public:
  explicit SecretBoxError(SecretError e) : Error(e.message()), error_(std::move(e)) {}
  const SecretError& secret_error() const noexcept { return error_; }

 private:
  SecretError error_;
};

// An AES-256-GCM key, immutable once built and shared read-only.
class Cipher {
 public:
  explicit Cipher(const std::array<unsigned char, 32>& key) : key_(key) {}
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  const std::array<unsigned char, 32>& key() const noexcept { return key_; }

 private:
  std::array<unsigned char, 32> key_;
};

using CipherHandle = std::shared_ptr<const Cipher>;

// What a key made of the stored secrets it was tried on: how many credentials whose sealed
// secrets it opened, and how many with a sealed secret it did not open. A key that leaves any
// unopened is not the one they were sealed with (or they were damaged): nothing more may be
// sealed with it beside them, or one store would hold secrets under two keys.
struct KeyCheck {
  std::uint64_t opened = 0;
  std::uint64_t unopened = 0;
  bool opens_all() const noexcept { return unopened == 0; }
  KeyCheck& operator+=(const KeyCheck& other) noexcept {
    opened += other.opened;
    unopened += other.unopened;
    return *this;
  }
  friend bool operator==(const KeyCheck&, const KeyCheck&) = default;
};

inline constexpr std::string_view kKeyVariable = "CORVANTIS_SECRET_KEY";

// Reads CORVANTIS_SECRET_KEY now (nothing is cached).
std::expected<CipherHandle, SecretError> key_from_env();
std::expected<CipherHandle, SecretError> parse_key(std::string_view text);

// Seals a plaintext under a fresh random nonce. Throws corvantis::Error only when the
// operating system cannot deliver random bytes.
std::string encrypt(const Cipher& cipher, std::string_view plaintext);
std::expected<std::string, SecretError> decrypt(const Cipher& cipher, std::string_view stored);

// The credential wrappers seal or open the secret fields and keep every other field.
std::expected<SnmpAuth, SecretError> encrypt_snmp_auth(SnmpAuth auth, const Cipher* cipher);
std::expected<SnmpAuth, SecretError> decrypt_snmp_auth(SnmpAuth auth, const Cipher* cipher);
std::expected<SshAuth, SecretError> encrypt_ssh_auth(SshAuth auth, const Cipher* cipher);
std::expected<SshAuth, SecretError> decrypt_ssh_auth(SshAuth auth, const Cipher* cipher);

}  // namespace corvantis::secret
