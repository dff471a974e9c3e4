#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base64.hpp"

namespace corvantis::secret {
namespace secret_test {

// 32 bytes 0x00..0x1f
const std::string kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

CipherHandle test_key(const std::string& text = kKeyText) {
  auto k = parse_key(text);
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().message());
  return *k;
}

struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) setenv("CORVANTIS_SECRET_KEY", value, 1);
    else unsetenv("CORVANTIS_SECRET_KEY");
  }
  ~EnvGuard() { unsetenv("CORVANTIS_SECRET_KEY"); }
};

TEST(SecretKey, ParsingFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::optional<std::string> error;
  } cases[] = {
      {"plain", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", std::nullopt},
      {"surrounding blanks and newline", "  AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", std::nullopt},
      {"unset", nullptr, "CORVANTIS_SECRET_KEY is not set"},
      {"empty", "", "CORVANTIS_SECRET_KEY must decode to exactly 32 bytes (got 0)"},
      {"blank", "   ", "CORVANTIS_SECRET_KEY must decode to exactly 32 bytes (got 0)"},
      {"24 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
       "CORVANTIS_SECRET_KEY must decode to exactly 32 bytes (got 24)"},
      {"missing padding", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", std::nullopt},
      {"url-safe alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_", std::nullopt},
      {"inner white space", "AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8=", std::nullopt},
      {"non-zero trailing bits", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", std::nullopt},
      {"invalid UTF-8 counts as unset", "\xFF\xFE", "CORVANTIS_SECRET_KEY is not set"},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.value);
    auto k = key_from_env();
    const std::string name = c.name;
    if (name == "plain" || name == "surrounding blanks and newline") {
      EXPECT_TRUE(k.has_value()) << name;
    } else if (c.error) {
      ASSERT_FALSE(k.has_value()) << name;
      EXPECT_EQ(k.error().message(), *c.error) << name;
    } else {
      ASSERT_FALSE(k.has_value()) << name;
      EXPECT_EQ(k.error().kind(), SecretError::Kind::KeyNotBase64) << name;
      EXPECT_EQ(k.error().message().rfind("CORVANTIS_SECRET_KEY is not valid base64: ", 0), 0u) << name;
    }
  }
}

TEST(SecretBox, RoundTripsAndStoredForm) {
  auto key = test_key();
  for (std::string plain : {std::string(), std::string("community-secret"), std::string("пароль ☃"),
                            std::string(100000, 'x')}) {
    const std::string stored = encrypt(*key, plain);
    EXPECT_EQ(stored.size(), 4 * ((plain.size() + 28 + 2) / 3));
    auto back = decrypt(*key, stored);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(encrypt(*key, "").size(), 40u);
  EXPECT_NE(encrypt(*key, "same"), encrypt(*key, "same"));  // fresh nonce every time
}

TEST(SecretBox, DecryptFailures) {
  auto key = test_key();
  auto other = test_key("HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo=");
  const std::string stored = encrypt(*key, "hello");

  auto kind_of = [&](const Cipher& c, const std::string& s) { return decrypt(c, s).error().kind(); };
  using K = SecretError::Kind;
  EXPECT_EQ(kind_of(*key, ""), K::CiphertextTooShort);
  EXPECT_EQ(kind_of(*key, base64::encode("short")), K::CiphertextTooShort);
  EXPECT_EQ(kind_of(*key, base64::encode(std::string(20, 'a'))), K::DecryptionFailed);
  EXPECT_EQ(kind_of(*other, stored), K::DecryptionFailed);
  EXPECT_EQ(kind_of(*key, "not base64!"), K::CiphertextNotBase64);
  EXPECT_EQ(decrypt(*key, "").error().message(), "ciphertext is too short to contain a nonce");
  EXPECT_EQ(decrypt(*other, stored).error().message(),
            "decryption failed \xE2\x80\x94 wrong key, or corrupted/tampered ciphertext");

  // Every altered character that still decodes is caught by the tag.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < stored.size() && stored[i] != '='; ++i) {
    std::string t = stored;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    if (!base64::decode(t)) continue;
    EXPECT_EQ(kind_of(*key, t), K::DecryptionFailed) << i;
  }
}

// Decryption keeps a context per thread between calls: whatever came before on a thread (another
// key, a failure), each answer is the one a fresh context gives.
TEST(SecretBox, EachDecryptionIsIndependentOfThoseBeforeItOnItsThread) {
  auto key = test_key();
  auto other = test_key("HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo=");
  const std::string mine = encrypt(*key, "mine");
  const std::string theirs = encrypt(*other, "theirs");
  std::string tampered = mine;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  auto run = [&] {
    int wrong = 0;
    for (int i = 0; i < 200; ++i) {
      wrong += decrypt(*key, mine).value_or("") != "mine";
      wrong += decrypt(*other, theirs).value_or("") != "theirs";
      wrong += decrypt(*key, theirs).has_value();     // the other key's text: refused
      wrong += decrypt(*key, tampered).has_value();   // a failure mid-way...
      wrong += decrypt(*key, mine).value_or("") != "mine";  // ...leaves nothing behind
    }
    return wrong;
  };
  EXPECT_EQ(run(), 0);
  std::vector<std::future<int>> threads;
  for (int t = 0; t < 4; ++t) threads.push_back(std::async(std::launch::async, run));
  for (auto& f : threads) EXPECT_EQ(f.get(), 0);
}

TEST(SecretBox, ErrorDebugForms) {
  EXPECT_EQ(SecretError::key_wrong_length(24).debug_string(), "KeyWrongLength(24)");
  EXPECT_EQ(SecretError::key_not_set().debug_string(), "KeyNotSet");
  EXPECT_EQ(SecretError::key_required().message(),
            "these credentials require CORVANTIS_SECRET_KEY to be configured");
}

TEST(SecretBox, CredentialWrappers) {
  auto key = test_key();
  const SnmpAuth community = SnmpCommunity{SnmpVersion::V2c, "private"};
  EXPECT_EQ(*encrypt_snmp_auth(community, nullptr), community);
  EXPECT_EQ(*decrypt_snmp_auth(community, key.get()), community);

  const SnmpAuth bare_v3 = SnmpV3Credentials{"admin", std::nullopt, std::nullopt};
  EXPECT_EQ(encrypt_snmp_auth(bare_v3, nullptr).error().kind(), SecretError::Kind::KeyRequired);

  const SnmpAuth v3 = SnmpV3Credentials{"admin", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "authpass1"},
                                        SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "privpass1"}};
  auto sealed = encrypt_snmp_auth(v3, key.get());
  ASSERT_TRUE(sealed.has_value());
  const auto& s = std::get<SnmpV3Credentials>(*sealed);
  EXPECT_EQ(s.user, "admin");
  EXPECT_NE(s.auth->passphrase, "authpass1");
  EXPECT_NE(s.priv_->passphrase, "privpass1");
  EXPECT_EQ(*decrypt_snmp_auth(*sealed, key.get()), v3);

  // Opening stops at the first failure.
  auto broken = std::get<SnmpV3Credentials>(*sealed);
  broken.auth->passphrase = "garbage";
  EXPECT_EQ(decrypt_snmp_auth(broken, key.get()).error().kind(), SecretError::Kind::CiphertextNotBase64);

  const SshAuth pw = SshPassword{"hunter2"};
  const SshAuth pk = SshPrivateKey{"-----BEGIN OPENSSH PRIVATE KEY-----\n...", std::string("phrase")};
  const SshAuth pk_nopass = SshPrivateKey{"KEY", std::nullopt};
  for (const SshAuth& a : {pw, pk, pk_nopass}) {
    EXPECT_EQ(encrypt_ssh_auth(a, nullptr).error().kind(), SecretError::Kind::KeyRequired);
    auto sealed_ssh = encrypt_ssh_auth(a, key.get());
    ASSERT_TRUE(sealed_ssh.has_value());
    EXPECT_NE(*sealed_ssh, a);
    EXPECT_EQ(*decrypt_ssh_auth(*sealed_ssh, key.get()), a);
  }
  EXPECT_FALSE(std::get<SshPrivateKey>(*encrypt_ssh_auth(pk_nopass, key.get())).passphrase.has_value());
}

// Runs a Python snippet with the `cryptography` package and returns its standard output.
std::string python(const std::string& script) {
  const std::string cmd = "python3 -c '" + script + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  EXPECT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  return out;
}

TEST(SecretBox, InteroperatesWithAnIndependentAesGcm) {
  auto key = test_key();
  const std::string plain = "interop \xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB0";
  const std::string ours = encrypt(*key, plain);
  const std::string prelude =
      "import base64,os,sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k=AESGCM(base64.b64decode(\"" + kKeyText + "\"))\n";
  // Theirs opens ours.
  const std::string opened = python(prelude + "b=base64.b64decode(\"" + ours +
                                    "\")\nsys.stdout.write(k.decrypt(b[:12],b[12:],None).decode())\n");
  EXPECT_EQ(opened, plain);
  // Ours opens theirs.
  const std::string theirs = python(prelude + "n=os.urandom(12)\nsys.stdout.write(base64.b64encode(n+k.encrypt(n,\"" +
                                    plain + "\".encode(),None)).decode())\n");
  ASSERT_FALSE(theirs.empty());
  auto back = decrypt(*key, theirs);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, plain);
  // Bytes that are not UTF-8 are refused after a successful open.
  const std::string latin1 = python(prelude + "n=os.urandom(12)\nsys.stdout.write(base64.b64encode(n+k.encrypt(n,b\"\\xff\\xfe\",None)).decode())\n");
  auto bad = decrypt(*key, latin1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SecretError::Kind::NotUtf8);
  EXPECT_EQ(bad.error().message().rfind("decrypted bytes were not valid UTF-8: ", 0), 0u);
}

}  // namespace secret_test
}  // namespace corvantis::secret
