#include "core/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::secret {

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

std::string utf8_error_text(std::string_view bytes, std::size_t offset) {
  // Describes where the valid prefix ends, which is what a reader needs to find the damage.
  std::size_t pos = offset;
  std::size_t len = 1;
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  std::size_t need = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
  if (need > 1) {
    // Count how many bytes of the broken sequence are continuation bytes in place.
    len = 1;
    while (len < need && pos + len < bytes.size() &&
           (static_cast<unsigned char>(bytes[pos + len]) & 0xC0) == 0x80) {
      ++len;
    }
    if (pos + len >= bytes.size() && len < need) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(offset);
    }
  }
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(offset);
}

}  // namespace

std::string SecretError::message() const {
  switch (kind_) {
    case Kind::KeyNotSet:
      return "CORVANTIS_SECRET_KEY is not set";
    case Kind::KeyNotBase64:
      return "CORVANTIS_SECRET_KEY is not valid base64: " + detail_;
    case Kind::KeyWrongLength:
      return "CORVANTIS_SECRET_KEY must decode to exactly 32 bytes (got " + detail_ + ")";
    case Kind::CiphertextNotBase64:
      return "ciphertext is not valid base64: " + detail_;
    case Kind::CiphertextTooShort:
      return "ciphertext is too short to contain a nonce";
    case Kind::DecryptionFailed:
      return "decryption failed \xE2\x80\x94 wrong key, or corrupted/tampered ciphertext";
    case Kind::NotUtf8:
      return "decrypted bytes were not valid UTF-8: " + detail_;
    case Kind::KeyRequired:
      return "these credentials require CORVANTIS_SECRET_KEY to be configured";
  }
  return {};
}

std::string SecretError::debug_string() const {
  static constexpr const char* kNames[] = {"KeyNotSet",          "KeyNotBase64",       "KeyWrongLength",
                                           "CiphertextNotBase64", "CiphertextTooShort", "DecryptionFailed",
                                           "NotUtf8",            "KeyRequired"};
  std::string out = kNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::KeyNotBase64:
    case Kind::KeyWrongLength:
    case Kind::CiphertextNotBase64:
    case Kind::NotUtf8:
      out += "(" + detail_ + ")";
      break;
    default:
      break;
  }
  return out;
}

Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<CipherHandle, SecretError> parse_key(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return std::unexpected(SecretError::key_not_base64(bytes.error()));
  if (bytes->size() != 32) {
    const std::size_t got = bytes->size();
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(SecretError::key_wrong_length(got));
  }
  std::array<unsigned char, 32> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  auto cipher = std::make_shared<const Cipher>(key);
  OPENSSL_cleanse(key.data(), key.size());
  return cipher;
}

std::expected<CipherHandle, SecretError> key_from_env() {
  const char* raw = std::getenv(kKeyVariable.data());
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::unexpected(SecretError::key_not_set());
  return parse_key(text::trim_white_space(raw));
}

std::string encrypt(const Cipher& cipher, std::string_view plaintext) {
  std::string out(kNonceLen + plaintext.size() + kTagLen, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(buf, static_cast<int>(kNonceLen)) != 1) {
    throw Error("the operating-system random source could not deliver a nonce");
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, cipher.key().data(), buf) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          buf + kNonceLen + plaintext.size()) != 1) {
    throw Error("AES-256-GCM sealing failed");
  }
  return base64::encode(out);
}

namespace {

// A decryption context per thread, set up for one key. Setting up AES-256-GCM (finding the
// implementation, expanding the key) cost several times the decryption of a short secret, and
// every device read opens its credentials; with the context kept, each decryption only sets its
// nonce. A context that failed anywhere is set up afresh by the next call.
struct KeyedContext {
  Ctx ctx;
  std::array<unsigned char, 32> key{};
  bool keyed = false;
  KeyedContext() = default;
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;
  ~KeyedContext() { OPENSSL_cleanse(key.data(), key.size()); }
};

thread_local KeyedContext t_decryption;

EVP_CIPHER_CTX* keyed_decryption(const Cipher& cipher) {
  KeyedContext& t = t_decryption;
  if (t.keyed && CRYPTO_memcmp(t.key.data(), cipher.key().data(), t.key.size()) == 0) return t.ctx.get();
  t.keyed = false;
  if (!t.ctx) t.ctx.reset(EVP_CIPHER_CTX_new());
  if (!t.ctx || EVP_DecryptInit_ex(t.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(t.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(t.ctx.get(), nullptr, nullptr, cipher.key().data(), nullptr) != 1)
    return nullptr;
  t.key = cipher.key();
  t.keyed = true;
  return t.ctx.get();
}

}  // namespace

std::expected<std::string, SecretError> decrypt(const Cipher& cipher, std::string_view stored) {
  auto bytes = base64::decode(stored);
  if (!bytes) return std::unexpected(SecretError::ciphertext_not_base64(bytes.error()));
  if (bytes->size() < kNonceLen) return std::unexpected(SecretError::ciphertext_too_short());
  if (bytes->size() < kNonceLen + kTagLen) return std::unexpected(SecretError::decryption_failed());

  const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
  const std::size_t ct_len = bytes->size() - kNonceLen - kTagLen;
  std::string plain(ct_len, '\0');
  auto* outp = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagLen> tag;
  std::copy(in + kNonceLen + ct_len, in + bytes->size(), tag.begin());

  EVP_CIPHER_CTX* ctx = keyed_decryption(cipher);
  int len = 0;
  int final_len = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, in) == 1 &&
                  EVP_DecryptUpdate(ctx, outp, &len, in + kNonceLen, static_cast<int>(ct_len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, outp + len, &final_len) == 1;
  if (!ok) {
    t_decryption.keyed = false;
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(SecretError::decryption_failed());
  }
  const auto bad = text::invalid_utf8_offset(plain);
  if (bad != std::string::npos) {
    auto err = SecretError::not_utf8(utf8_error_text(plain, bad));
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::move(err));
  }
  return plain;
}

namespace {

// Applies `op` (seal or open) to one secret text in place; the first failure wins.
template <class Op>
std::expected<void, SecretError> apply(std::string& value, Op&& op) {
  auto r = op(value);
  if (!r) return std::unexpected(std::move(r.error()));
  value = std::move(*r);
  return {};
}

template <class Op>
std::expected<SnmpAuth, SecretError> transform_snmp(SnmpAuth auth, const Cipher* cipher, Op op) {
  auto* v3 = std::get_if<SnmpV3Credentials>(&auth);
  if (v3 == nullptr) return auth;
  if (cipher == nullptr) return std::unexpected(SecretError::key_required());
  if (v3->auth) {
    if (auto r = apply(v3->auth->passphrase, [&](const std::string& s) { return op(*cipher, s); }); !r) {
      return std::unexpected(r.error());
    }
  }
  if (v3->priv_) {
    if (auto r = apply(v3->priv_->passphrase, [&](const std::string& s) { return op(*cipher, s); }); !r) {
      return std::unexpected(r.error());
    }
  }
  return auth;
}

template <class Op>
std::expected<SshAuth, SecretError> transform_ssh(SshAuth auth, const Cipher* cipher, Op op) {
  if (cipher == nullptr) return std::unexpected(SecretError::key_required());
  auto one = [&](std::string& s) { return apply(s, [&](const std::string& v) { return op(*cipher, v); }); };
  if (auto* pw = std::get_if<SshPassword>(&auth)) {
    if (auto r = one(pw->password); !r) return std::unexpected(r.error());
  } else if (auto* pk = std::get_if<SshPrivateKey>(&auth)) {
    if (auto r = one(pk->private_key); !r) return std::unexpected(r.error());
    if (pk->passphrase) {
      if (auto r = one(*pk->passphrase); !r) return std::unexpected(r.error());
    }
  }
  return auth;
}

std::expected<std::string, SecretError> seal(const Cipher& c, const std::string& s) { return encrypt(c, s); }
std::expected<std::string, SecretError> open(const Cipher& c, const std::string& s) { return decrypt(c, s); }

}  // namespace

std::expected<SnmpAuth, SecretError> encrypt_snmp_auth(SnmpAuth auth, const Cipher* cipher) {
  return transform_snmp(std::move(auth), cipher, seal);
}
std::expected<SnmpAuth, SecretError> decrypt_snmp_auth(SnmpAuth auth, const Cipher* cipher) {
  return transform_snmp(std::move(auth), cipher, open);
}
std::expected<SshAuth, SecretError> encrypt_ssh_auth(SshAuth auth, const Cipher* cipher) {
  return transform_ssh(std::move(auth), cipher, seal);
}
std::expected<SshAuth, SecretError> decrypt_ssh_auth(SshAuth auth, const Cipher* cipher) {
  return transform_ssh(std::move(auth), cipher, open);
}

}  // namespace corvantis::secret
