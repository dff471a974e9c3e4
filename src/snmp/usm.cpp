/*
 * Implements the SNMPv3 user-based security model on top of OpenSSL. Passphrases are stretched
 * into master keys, localized to one engine and, for privacy, extended to the length the cipher
 * needs; UsmKeyCache keeps both stages. Outgoing messages are encrypted first, framed with a
 * zeroed authentication field, and then have their MAC written into that field. Incoming ones take
 * the reverse path: the MAC is verified before anything is decrypted. The OpenSSL ciphers are
 * loaded once per process and shared by all calls.
 */
#include "snmp/usm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <fmt/format.h>

namespace corvantis::snmp {

namespace {

// The digests returned are static OpenSSL objects, so callers do not free them. The last return is
// reached only for a value outside the enumeration.
const EVP_MD* md_of(SnmpAuthProtocol p) {
  switch (p) {
    case SnmpAuthProtocol::Md5: return EVP_md5();
    case SnmpAuthProtocol::Sha1: return EVP_sha1();
    case SnmpAuthProtocol::Sha224: return EVP_sha224();
    case SnmpAuthProtocol::Sha256: return EVP_sha256();
    case SnmpAuthProtocol::Sha384: return EVP_sha384();
    case SnmpAuthProtocol::Sha512: return EVP_sha512();
  }
  return EVP_sha1();
}

// Frees the context on each way out, including the throws in the key functions. The pointer is
// null if allocation failed, which EVP_MD_CTX_free accepts.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Single DES lives in OpenSSL's legacy provider. It is loaded into a library context of our
// own, with the default provider beside it, so the rest of the process keeps OpenSSL's
// default configuration.
class Ciphers {
 public:
  // A provider or cipher that cannot be loaded leaves its pointer null instead of failing here.
  // run_cipher turns that into nullopt, so a system without the legacy provider loses DES but
  // keeps the other ciphers.
  Ciphers() {
    legacy_ctx_ = OSSL_LIB_CTX_new();
    if (legacy_ctx_) {
      legacy_ = OSSL_PROVIDER_load(legacy_ctx_, "legacy");
      // Loading a provider by hand turns off the automatic loading of the default one in that
      // context.
      default_ = OSSL_PROVIDER_load(legacy_ctx_, "default");
      if (legacy_) des_ = EVP_CIPHER_fetch(legacy_ctx_, "DES-CBC", nullptr);
    }
    des3_ = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    aes128_ = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
    aes192_ = EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr);
    aes256_ = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  }
  ~Ciphers() {
    // Ciphers go first, then the providers that implement them, then the context that holds the
    // providers. EVP_CIPHER_free accepts the null left by a failed fetch.
    for (auto* c : {des_, des3_, aes128_, aes192_, aes256_}) EVP_CIPHER_free(c);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(legacy_ctx_);
  }
  // The Blumenthal and Reeder variants share one cipher, as they differ only in how
  // localize_priv_key extends the key.
  const EVP_CIPHER* get(SnmpPrivProtocol p) const {
    switch (p) {
      case SnmpPrivProtocol::Des: return des_;
      case SnmpPrivProtocol::Des3: return des3_;
      case SnmpPrivProtocol::Aes128: return aes128_;
      case SnmpPrivProtocol::Aes192Blumenthal:
      case SnmpPrivProtocol::Aes192Reeder: return aes192_;
      case SnmpPrivProtocol::Aes256Blumenthal:
      case SnmpPrivProtocol::Aes256Reeder: return aes256_;
    }
    return nullptr;
  }

 private:
  OSSL_LIB_CTX* legacy_ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* des_ = nullptr;
  EVP_CIPHER* des3_ = nullptr;
  EVP_CIPHER* aes128_ = nullptr;
  EVP_CIPHER* aes192_ = nullptr;
  EVP_CIPHER* aes256_ = nullptr;
};

// The static is built on first use, which C++ guarantees to happen once even with concurrent
// callers, and is const from then on.
const Ciphers& ciphers() {
  static const Ciphers instance;
  return instance;
}

bool is_des_family(SnmpPrivProtocol p) { return p == SnmpPrivProtocol::Des || p == SnmpPrivProtocol::Des3; }

// Selects how localize_priv_key lengthens a key that is too short: through password_to_key for
// these protocols, by plain hashing for the rest.
bool is_reeder(SnmpPrivProtocol p) {
  return p == SnmpPrivProtocol::Des3 || p == SnmpPrivProtocol::Aes192Reeder ||
         p == SnmpPrivProtocol::Aes256Reeder;
}

std::size_t cipher_key_length(SnmpPrivProtocol p) {
  switch (p) {
    case SnmpPrivProtocol::Des: return 8;
    case SnmpPrivProtocol::Des3: return 24;
    case SnmpPrivProtocol::Aes128: return 16;
    case SnmpPrivProtocol::Aes192Blumenthal:
    case SnmpPrivProtocol::Aes192Reeder: return 24;
    case SnmpPrivProtocol::Aes256Blumenthal:
    case SnmpPrivProtocol::Aes256Reeder: return 32;
  }
  return 16;
}

void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// Encrypts or decrypts in one go and returns nullopt on any failure, a missing cipher included.
// The iv must hold a full cipher block: 8 octets for the DES family, 16 for AES.
std::optional<Bytes> run_cipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key,
                                const std::uint8_t* iv, ByteView input) {
  if (!cipher) return std::nullopt;
  CipherCtx c;
  if (!c.ctx || EVP_CipherInit_ex2(c.ctx, cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // With padding off, CBC input must be a multiple of 8 octets or the final step fails; CFB takes
  // any length and returns as many octets as it was given.
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  Bytes out(input.size() + 32);
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(c.ctx, out.data(), &n, input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(c.ctx, out.data() + n, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

std::size_t digest_length(SnmpAuthProtocol p) noexcept {
  switch (p) {
    case SnmpAuthProtocol::Md5: return 16;
    case SnmpAuthProtocol::Sha1: return 20;
    case SnmpAuthProtocol::Sha224: return 28;
    case SnmpAuthProtocol::Sha256: return 32;
    case SnmpAuthProtocol::Sha384: return 48;
    case SnmpAuthProtocol::Sha512: return 64;
  }
  return 20;
}

// Octets of the MAC that travel in the message, shorter than digest_length. encode_v3_message
// reserves this many and decode_v3_message refuses any other count.
std::size_t mac_length(SnmpAuthProtocol p) noexcept {
  switch (p) {
    case SnmpAuthProtocol::Md5:
    case SnmpAuthProtocol::Sha1: return 12;
    case SnmpAuthProtocol::Sha224: return 16;
    case SnmpAuthProtocol::Sha256: return 24;
    case SnmpAuthProtocol::Sha384: return 32;
    case SnmpAuthProtocol::Sha512: return 48;
  }
  return 12;
}

// The DES family keeps an 8-octet pre-IV behind the cipher key, so Des needs 16 octets and Des3
// needs 32. AES builds its IV from the message and needs the key alone.
std::size_t priv_key_material_length(SnmpPrivProtocol p) noexcept {
  if (is_des_family(p)) return cipher_key_length(p) + 8;
  return cipher_key_length(p);
}

// Digests the passphrase repeated to 1 MiB, that is 16384 blocks of 64 octets. This is slow by
// design of the scheme, which is why the cache stores the result. The empty check also prevents a
// modulo by zero in the loop.
Bytes password_to_key(SnmpAuthProtocol protocol, std::string_view passphrase) {
  if (passphrase.empty()) throw Error("empty SNMPv3 passphrase");
  MdCtx md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, md_of(protocol), nullptr) != 1) {
    throw Error("cannot initialise the SNMPv3 key digest");
  }
  constexpr std::size_t kTotal = 1048576;
  std::uint8_t block[64];
  std::size_t index = 0;
  for (std::size_t count = 0; count < kTotal; count += sizeof block) {
    // The index runs on across blocks: with a 10-octet passphrase the first block ends at position
    // 3 and the second starts at position 4.
    for (auto& b : block) b = static_cast<std::uint8_t>(passphrase[index++ % passphrase.size()]);
    EVP_DigestUpdate(md.ctx, block, sizeof block);
  }
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.ctx, out.data(), &len);
  out.resize(len);
  return out;
}

// Hashes the master key, the engine ID and the master key again, so the same passphrase gives a
// different key on each engine.
Bytes localize_key(SnmpAuthProtocol protocol, ByteView ku, std::string_view engine_id) {
  MdCtx md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, md_of(protocol), nullptr) != 1) {
    throw Error("cannot initialise the SNMPv3 key digest");
  }
  EVP_DigestUpdate(md.ctx, ku.data(), ku.size());
  EVP_DigestUpdate(md.ctx, engine_id.data(), engine_id.size());
  EVP_DigestUpdate(md.ctx, ku.data(), ku.size());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.ctx, out.data(), &len);
  out.resize(len);
  return out;
}

// Localizes the privacy master key with the authentication digest and extends it to what the
// cipher needs. Sha1 with Des starts at 20 octets and is cut to 16. Sha1 with Aes256 needs 32, so
// one round brings it to 40 before the cut. Md5 with Aes192 goes from 16 to 32 and is cut to 24.
Bytes localize_priv_key(SnmpAuthProtocol auth, SnmpPrivProtocol priv, ByteView priv_ku,
                        std::string_view engine_id) {
  const std::size_t need = priv_key_material_length(priv);
  Bytes key = localize_key(auth, priv_ku, engine_id);
  while (key.size() < need) {
    Bytes more;
    if (is_reeder(priv)) {
      // The key so far acts as a new passphrase, so each round costs another 1 MiB digest.
      const std::string as_passphrase(key.begin(), key.end());
      more = localize_key(auth, password_to_key(auth, as_passphrase), engine_id);
    } else {
      more.resize(EVP_MAX_MD_SIZE);
      unsigned int len = 0;
      // Hashes the whole key so far, not just the last piece added.
      EVP_Digest(key.data(), key.size(), more.data(), &len, md_of(auth), nullptr);
      more.resize(len);
    }
    key.insert(key.end(), more.begin(), more.end());
  }
  key.resize(need);
  return key;
}

Bytes hmac(SnmpAuthProtocol protocol, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!HMAC(md_of(protocol), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len)) {
    throw Error("HMAC computation failed");
  }
  // Cuts the digest to its wire length, for example 16 octets to 12 for Md5.
  out.resize(std::min<std::size_t>(len, mac_length(protocol)));
  return out;
}

// Expects km to hold at least priv_key_material_length octets, as localize_priv_key returns. The
// salt must differ between messages under one key, since the IV depends on it. priv_params is
// written only after the cipher succeeded, and it carries the 8 salt octets the receiver needs to
// rebuild the IV.
Bytes encrypt_scoped_pdu(SnmpPrivProtocol protocol, ByteView km, std::int32_t boots,
                         std::int32_t time, std::uint64_t salt, ByteView plaintext,
                         std::string& priv_params) {
  std::uint8_t salt_bytes[8];
  std::uint8_t iv[16];
  std::optional<Bytes> out;
  if (is_des_family(protocol)) {
    // Salt: the engine boots and a local counter; IV: pre-IV XOR salt (RFC 3414 8.1.1.1).
    put_be32(salt_bytes, static_cast<std::uint32_t>(boots));
    // Only the low half of the counter fits beside the boots.
    put_be32(salt_bytes + 4, static_cast<std::uint32_t>(salt));
    const std::size_t klen = cipher_key_length(protocol);
    // The pre-IV sits right behind the cipher key: octets 8 to 15 for Des, 24 to 31 for Des3.
    for (int i = 0; i < 8; ++i) iv[i] = km[klen + i] ^ salt_bytes[i];
    Bytes padded(plaintext.begin(), plaintext.end());
    // Rounds up to whole blocks, so 13 octets become 16 and 16 stay 16. The receiver drops the
    // zeros by reading just the first BER element.
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    out = run_cipher(ciphers().get(protocol), true, km.subspan(0, klen), iv, padded);
  } else {
    put_be32(salt_bytes, static_cast<std::uint32_t>(salt >> 32));
    put_be32(salt_bytes + 4, static_cast<std::uint32_t>(salt));
    // Boots, time and salt fill the 16 octets. Only the salt goes into priv_params, because the
    // first two are already in the security parameters.
    put_be32(iv, static_cast<std::uint32_t>(boots));
    put_be32(iv + 4, static_cast<std::uint32_t>(time));
    std::memcpy(iv + 8, salt_bytes, 8);
    out = run_cipher(ciphers().get(protocol), true, km.subspan(0, cipher_key_length(protocol)), iv,
                     plaintext);
  }
  if (!out) {
    throw Error(fmt::format("SNMPv3 encryption with {} failed (cipher unavailable)", as_str(protocol)));
  }
  priv_params.assign(reinterpret_cast<const char*>(salt_bytes), 8);
  return std::move(*out);
}

std::optional<Bytes> decrypt_scoped_pdu(SnmpPrivProtocol protocol, ByteView km,
                                        std::int32_t boots, std::int32_t time,
                                        std::string_view priv_params, ByteView ciphertext) {
  // Guards the fixed 8-octet reads of the salt and the key slices below. Bad input from the
  // network gives nullopt, not an exception.
  if (priv_params.size() != 8 || km.size() < priv_key_material_length(protocol)) return std::nullopt;
  std::uint8_t iv[16];
  if (is_des_family(protocol)) {
    if (ciphertext.size() % 8 != 0) return std::nullopt;
    const std::size_t klen = cipher_key_length(protocol);
    for (int i = 0; i < 8; ++i) iv[i] = km[klen + i] ^ static_cast<std::uint8_t>(priv_params[i]);
    return run_cipher(ciphers().get(protocol), false, km.subspan(0, klen), iv, ciphertext);
  }
  put_be32(iv, static_cast<std::uint32_t>(boots));
  put_be32(iv + 4, static_cast<std::uint32_t>(time));
  std::memcpy(iv + 8, priv_params.data(), 8);
  return run_cipher(ciphers().get(protocol), false, km.subspan(0, cipher_key_length(protocol)), iv,
                    ciphertext);
}

// Without auth the user runs at noAuthNoPriv; priv without auth is refused before any length is
// looked at. No keys are derived here, as that waits until an engine ID is known.
std::expected<UsmUser, std::string> usm_user_from_credentials(const SnmpV3Credentials& creds) {
  if (creds.priv_ && !creds.auth) {
    return std::unexpected(
        std::string("SNMPv3 privacy without authentication (privNoAuth) is not a valid security level"));
  }
  if (creds.auth && creds.auth->passphrase.size() < kMinPassphraseLength) {
    return std::unexpected(fmt::format(
        "SNMPv3 authentication passphrase is too short: at least {} octets are required",
        kMinPassphraseLength));
  }
  if (creds.priv_ && creds.priv_->passphrase.size() < kMinPassphraseLength) {
    return std::unexpected(fmt::format(
        "SNMPv3 privacy passphrase is too short: at least {} octets are required", kMinPassphraseLength));
  }
  return UsmUser{creds.user, creds.auth, creds.priv_};
}

UsmKeyCache::UsmKeyCache() {
  std::uint64_t seed = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  salt_.store(seed);
}

// Relaxed ordering is enough: fetch_add still hands concurrent callers different values, and no
// other data is published through the counter.
std::uint64_t UsmKeyCache::next_salt() noexcept { return salt_.fetch_add(1, std::memory_order_relaxed); }

namespace {
// A cache key that does not keep the passphrase itself.
std::string digest_key(std::initializer_list<std::string_view> parts) {
  MdCtx md;
  EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr);
  for (auto p : parts) {
    // Hashing the length before each part keeps ("ab", "c") and ("a", "bc") apart. Host byte order
    // does no harm, since the keys stay inside this process.
    const std::uint64_t n = p.size();
    EVP_DigestUpdate(md.ctx, &n, sizeof n);
    EVP_DigestUpdate(md.ctx, p.data(), p.size());
  }
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

// Bounds memory against an unbounded stream of distinct engines or users.
constexpr std::size_t kMaxCacheEntries = 16384;
}  // namespace

// The lock is dropped during the slow derivation so that other users are not held up. Two threads
// may then derive the same key, but the results are equal and emplace keeps the first. A full
// cache is emptied as a whole, which costs later calls a fresh derivation.
Bytes UsmKeyCache::master_key(SnmpAuthProtocol protocol, std::string_view passphrase) {
  const std::string k = digest_key({as_str(protocol), passphrase});
  {
    std::lock_guard lock(mutex_);
    if (auto it = master_.find(k); it != master_.end()) return it->second;
  }
  Bytes ku = password_to_key(protocol, passphrase);
  std::lock_guard lock(mutex_);
  if (master_.size() >= kMaxCacheEntries) master_.clear();
  master_.emplace(k, ku);
  return ku;
}

// Looks up by protocols, passphrases and engine ID. The user name is left out because the keys do
// not depend on it, so users with equal credentials share an entry. The shared pointer keeps the
// keys alive for a caller even after the cache is cleared.
std::shared_ptr<const UserKeys> UsmKeyCache::keys(const UsmUser& user, std::string_view engine_id) {
  const std::string k = digest_key({user.auth ? as_str(user.auth->protocol) : "-",
                                    user.auth ? std::string_view(user.auth->passphrase) : "",
                                    user.priv ? as_str(user.priv->protocol) : "-",
                                    user.priv ? std::string_view(user.priv->passphrase) : "",
                                    engine_id});
  {
    std::lock_guard lock(mutex_);
    if (auto it = localized_.find(k); it != localized_.end()) return it->second;
  }
  auto keys = std::make_shared<UserKeys>();
  // Runs without the lock, since master_key takes mutex_ itself. Privacy is nested under
  // authentication because its key is derived with the authentication digest.
  if (user.auth) {
    keys->auth = user.auth->protocol;
    keys->auth_key = localize_key(user.auth->protocol, master_key(user.auth->protocol, user.auth->passphrase),
                                  engine_id);
    if (user.priv) {
      keys->priv = user.priv->protocol;
      keys->priv_key = localize_priv_key(user.auth->protocol, user.priv->protocol,
                                         master_key(user.auth->protocol, user.priv->passphrase), engine_id);
    }
  }
  std::lock_guard lock(mutex_);
  if (localized_.size() >= kMaxCacheEntries) localized_.clear();
  localized_.emplace(k, keys);
  return keys;
}

// The keys decide the security level: null, or keys without auth, sends a plain message, and
// privacy is applied only together with authentication.
Bytes encode_v3_message(std::int32_t msg_id, std::int32_t max_size, bool reportable,
                        const UsmSecurityParameters& base, const ScopedPdu& scoped,
                        const UserKeys* keys, std::uint64_t salt) {
  const bool auth = keys && keys->auth;
  const bool priv = auth && keys->priv;
  std::uint8_t flags = reportable ? msg_flags::kReportable : 0;
  if (auth) flags |= msg_flags::kAuth;
  if (priv) flags |= msg_flags::kPriv;

  UsmSecurityParameters usm = base;
  // Reserves the field at its final length, filled with zeros. The MAC is computed over the
  // message in this state, and overwriting the field later changes no BER length.
  usm.auth_params.assign(auth ? mac_length(*keys->auth) : 0, '\0');
  usm.priv_params.clear();
  Bytes plain;
  put_scoped_pdu(plain, scoped);
  EncodedV3 enc;
  if (priv) {
    // Must run before the frame is encoded, because it fills usm.priv_params, which the frame
    // includes.
    Bytes cipher = encrypt_scoped_pdu(*keys->priv, keys->priv_key, usm.engine_boots, usm.engine_time,
                                      salt, plain, usm.priv_params);
    enc = encode_v3_frame(msg_id, max_size, flags, usm, cipher, true);
  } else {
    enc = encode_v3_frame(msg_id, max_size, flags, usm, plain, false);
  }
  if (auth) {
    Bytes mac = hmac(*keys->auth, keys->auth_key, enc.bytes);
    // hmac returns exactly the mac_length octets reserved above, so the copy stays within the
    // field.
    std::memcpy(enc.bytes.data() + enc.auth_params_offset, mac.data(), mac.size());
  }
  return std::move(enc.bytes);
}

std::string_view describe(UsmFailure f) noexcept {
  switch (f) {
    case UsmFailure::Malformed: return "malformed message";
    case UsmFailure::UnsupportedSecurityModel: return "unsupported security model";
    case UsmFailure::UnknownUserName: return "unknown user name";
    case UsmFailure::UnsupportedSecLevel: return "unsupported security level";
    case UsmFailure::WrongDigest: return "wrong digest";
    case UsmFailure::DecryptionError: return "decryption error";
  }
  return "unknown failure";
}

// Checks run from cheap to costly: frame, security model, flags, user, level, MAC and then
// decryption. A message without the auth flag skips the key lookup and is still decoded, so a
// caller must consult authenticated before relying on its origin.
std::expected<IncomingV3, UsmFailure> decode_v3_message(ByteView datagram, const KeyLookup& lookup) {
  IncomingV3 in;
  try {
    in.frame = decode_v3_frame(datagram);
  } catch (const BerError&) {
    return std::unexpected(UsmFailure::Malformed);
  }
  const V3Frame& f = in.frame;
  if (f.security_model != kUsmSecurityModel) return std::unexpected(UsmFailure::UnsupportedSecurityModel);
  const bool auth = f.flags & msg_flags::kAuth;
  const bool priv = f.flags & msg_flags::kPriv;
  if (priv && !auth) return std::unexpected(UsmFailure::Malformed);
  std::shared_ptr<const UserKeys> keys;
  if (auth) {
    // An empty lookup function counts as an unknown user.
    keys = lookup ? lookup(f.usm.user_name, f.usm.engine_id) : nullptr;
    if (!keys) return std::unexpected(UsmFailure::UnknownUserName);
    if (!keys->auth || (priv && !keys->priv)) return std::unexpected(UsmFailure::UnsupportedSecLevel);
    // Must come before the comparison below, which reads mac.size() octets from the received
    // field.
    if (f.usm.auth_params.size() != mac_length(*keys->auth)) return std::unexpected(UsmFailure::WrongDigest);
    Bytes copy(datagram.begin(), datagram.end());
    // Restores the octets the sender computed the MAC over, with the field zeroed as in
    // encode_v3_message. The work is done on a copy because the datagram is a read-only view.
    std::memset(copy.data() + f.auth_params_offset, 0, f.usm.auth_params.size());
    Bytes mac = hmac(*keys->auth, keys->auth_key, copy);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how much of a MAC matched.
    if (CRYPTO_memcmp(mac.data(), f.usm.auth_params.data(), mac.size()) != 0) {
      return std::unexpected(UsmFailure::WrongDigest);
    }
    in.authenticated = true;
  }
  try {
    if (priv) {
      auto plain = decrypt_scoped_pdu(*keys->priv, keys->priv_key, f.usm.engine_boots, f.usm.engine_time,
                                      f.usm.priv_params, f.scoped_pdu_data);
      if (!plain) return std::unexpected(UsmFailure::DecryptionError);
      // Decrypting with a wrong key still yields octets, usually not valid BER. The inner catch
      // reports that as a decryption error, while the outer one reports bad plaintext PDUs as
      // malformed.
      try {
        // The decrypted octets may carry padding after the scoped PDU.
        BerReader r(*plain);
        in.scoped = decode_scoped_pdu(r.read().whole);
      } catch (const BerError&) {
        return std::unexpected(UsmFailure::DecryptionError);
      }
    } else {
      in.scoped = decode_scoped_pdu(f.scoped_pdu_data);
    }
  } catch (const BerError&) {
    return std::unexpected(UsmFailure::Malformed);
  }
  return in;
}

}  // namespace corvantis::snmp
