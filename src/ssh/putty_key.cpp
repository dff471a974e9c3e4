#include "ssh/putty_key.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "core/base64.hpp"
#include "core/percent.hpp"

namespace corvantis::ssh {

namespace {

using Bytes = std::string;

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

// The header lines, and the base64 blocks that follow "Public-Lines" and "Private-Lines".
struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::map<std::string, std::string> headers;
  Bytes public_blob;
  Bytes private_blob;
};

std::string trim_cr(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

std::expected<PpkFile, std::string> parse_ppk(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(trim_cr(text.substr(start, nl - start)));
    start = nl + 1;
  }
  PpkFile f;
  std::size_t i = 0;
  auto read_block = [&](std::size_t count) -> std::expected<Bytes, std::string> {
    std::string b64;
    for (std::size_t k = 0; k < count; ++k) {
      if (i >= lines.size()) return refuse("the PuTTY key file is cut short");
      b64 += lines[i++];
    }
    auto bytes = base64::decode(b64);
    if (!bytes) return refuse("the PuTTY key file holds invalid base64");
    return std::move(*bytes);
  };
  while (i < lines.size()) {
    const std::string line = lines[i++];
    if (line.empty()) continue;
    auto colon = line.find(": ");
    if (colon == std::string::npos) return refuse("the PuTTY key file has a line that is no header");
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 2);
    if (name == "PuTTY-User-Key-File-2" || name == "PuTTY-User-Key-File-3") {
      f.version = name.back() - '0';
      f.algorithm = value;
    } else if (name == "Public-Lines" || name == "Private-Lines") {
      std::size_t count = 0;
      try {
        count = std::stoul(value);
      } catch (...) {
        return refuse("the PuTTY key file has an invalid line count");
      }
      auto block = read_block(count);
      if (!block) return std::unexpected(block.error());
      (name == "Public-Lines" ? f.public_blob : f.private_blob) = std::move(*block);
    } else {
      f.headers[name] = value;
    }
  }
  if (f.version == 0) return refuse("the PuTTY key file version is not supported");
  return f;
}

// SSH wire reading.
struct Reader {
  std::string_view data;
  bool ok = true;
  std::uint32_t u32() {
    if (data.size() < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(k)]);
    data.remove_prefix(4);
    return v;
  }
  std::string_view string() {
    auto n = u32();
    if (!ok || data.size() < n) {
      ok = false;
      return {};
    }
    auto s = data.substr(0, n);
    data.remove_prefix(n);
    return s;
  }
};

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void put_string(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

std::optional<Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t k = 0; k < text.size(); k += 2) {
    int hi = corvantis::text::hex_digit_value(text[k]), lo = corvantis::text::hex_digit_value(text[k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Bytes sha1(std::string_view data) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> d{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return Bytes(reinterpret_cast<const char*>(d.data()), d.size());
}

Bytes hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out.data(), &len);
  return Bytes(reinterpret_cast<const char*>(out.data()), len);
}

std::optional<Bytes> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size() + 16, '\0');
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// The OpenSSH private-key text of one unencrypted key.
std::string openssh_text(std::string_view public_blob, std::string_view private_part, std::string_view comment) {
  Bytes section;
  std::array<unsigned char, 4> check{};
  RAND_bytes(check.data(), static_cast<int>(check.size()));
  section.append(reinterpret_cast<const char*>(check.data()), 4);
  section.append(reinterpret_cast<const char*>(check.data()), 4);
  section += private_part;
  put_string(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  Bytes blob = std::string("openssh-key-v1", 14) + '\0';
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, public_blob);
  put_string(blob, section);

  std::string b64 = base64::encode(blob);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t k = 0; k < b64.size(); k += 70) out += b64.substr(k, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

}  // namespace

bool is_putty_key(std::string_view text) noexcept { return text.starts_with("PuTTY-User-Key-File-"); }

std::expected<std::string, std::string> putty_key_to_openssh(std::string_view text,
                                                              const std::optional<std::string>& passphrase) {
  auto parsed = parse_ppk(text);
  if (!parsed) return std::unexpected(parsed.error());
  PpkFile& f = *parsed;
  const std::string encryption = f.headers["Encryption"];
  const std::string comment = f.headers["Comment"];
  if (encryption != "none" && encryption != "aes256-cbc") return refuse("the PuTTY key's encryption is not supported");
  const bool encrypted = encryption == "aes256-cbc";
  if (encrypted && !passphrase) return refuse("the PuTTY key is encrypted and no passphrase was given");
  const std::string pass = encrypted ? *passphrase : std::string();

  Bytes mac_key;
  Bytes priv = f.private_blob;
  const EVP_MD* mac_md = EVP_sha1();
  if (f.version == 2) {
    mac_key = sha1("putty-private-key-file-mac-key" + pass);
    if (encrypted) {
      Bytes k = sha1(std::string("\0\0\0\0", 4) + pass) + sha1(std::string("\0\0\0\1", 4) + pass);
      auto plain = aes256_cbc_decrypt(k.substr(0, 32), std::string(16, '\0'), priv);
      if (!plain) return refuse("the PuTTY key cannot be decrypted");
      priv = std::move(*plain);
    }
  } else {
    mac_md = EVP_sha256();
    if (encrypted) {
      const std::string kdf = f.headers["Key-Derivation"];
      argon2_type type = Argon2_id;
      if (kdf == "Argon2i") type = Argon2_i;
      else if (kdf == "Argon2d") type = Argon2_d;
      else if (kdf != "Argon2id") return refuse("the PuTTY key's key derivation is not supported");
      auto salt = unhex(f.headers["Argon2-Salt"]);
      std::uint32_t memory = 0, passes = 0, parallelism = 0;
      try {
        memory = static_cast<std::uint32_t>(std::stoul(f.headers["Argon2-Memory"]));
        passes = static_cast<std::uint32_t>(std::stoul(f.headers["Argon2-Passes"]));
        parallelism = static_cast<std::uint32_t>(std::stoul(f.headers["Argon2-Parallelism"]));
      } catch (...) {
        return refuse("the PuTTY key's key derivation parameters are invalid");
      }
      // Bounds that keep a hostile file from exhausting memory or time (PuTTY writes 8192 KiB).
      if (!salt || memory > 1024 * 1024 || passes > 1000 || parallelism == 0 || parallelism > 64) {
        return refuse("the PuTTY key's key derivation parameters are invalid");
      }
      std::array<unsigned char, 80> out{};
      int rc = argon2_hash(passes, memory, parallelism, pass.data(), pass.size(), salt->data(), salt->size(),
                           out.data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13);
      if (rc != ARGON2_OK) return refuse("the PuTTY key's key derivation failed");
      const Bytes material(reinterpret_cast<const char*>(out.data()), out.size());
      auto plain = aes256_cbc_decrypt(material.substr(0, 32), material.substr(32, 16), priv);
      if (!plain) return refuse("the PuTTY key cannot be decrypted");
      priv = std::move(*plain);
      mac_key = material.substr(48, 32);
    }
  }

  Bytes mac_data;
  put_string(mac_data, f.algorithm);
  put_string(mac_data, encryption);
  put_string(mac_data, comment);
  put_string(mac_data, f.public_blob);
  put_string(mac_data, priv);
  if (corvantis::text::hex_encode(hmac(mac_md, mac_key, mac_data)) != f.headers["Private-MAC"]) {
    return refuse(encrypted ? "the passphrase does not open the PuTTY key" : "the PuTTY key file is damaged");
  }

  Reader pub{f.public_blob};
  Reader prv{priv};
  const std::string type(pub.string());
  Bytes part;
  put_string(part, type);
  if (type == "ssh-rsa") {
    auto e = pub.string(), n = pub.string();
    auto d = prv.string(), p = prv.string(), q = prv.string(), iqmp = prv.string();
    if (!pub.ok || !prv.ok) return refuse("the PuTTY key file is damaged");
    for (auto v : {n, e, d, iqmp, p, q}) put_string(part, v);
  } else if (type == "ssh-ed25519") {
    auto pk = pub.string();
    auto seed = prv.string();
    if (!pub.ok || !prv.ok || pk.size() != 32) return refuse("the PuTTY key file is damaged");
    // A fixed-length little-endian number; an mpint form may carry one zero byte more.
    if (seed.size() == 33 && seed.front() == '\0') seed.remove_prefix(1);
    if (seed.size() != 32) return refuse("the PuTTY key file is damaged");
    put_string(part, pk);
    put_string(part, std::string(seed) + std::string(pk));
  } else if (type.starts_with("ecdsa-sha2-")) {
    auto curve = pub.string(), point = pub.string();
    auto d = prv.string();
    if (!pub.ok || !prv.ok) return refuse("the PuTTY key file is damaged");
    put_string(part, curve);
    put_string(part, point);
    put_string(part, d);
  } else {
    return refuse("the PuTTY key type is not supported");
  }
  return openssh_text(f.public_blob, part, comment);
}

}  // namespace corvantis::ssh
