// Against OpenSSH's sshd started by scripts/services/sshd.sh, which plays a device: its
// ForceCommand prints a configuration for "show running-config" and answers the other test
// commands as that script describes.
#include "ssh/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "logging/capture.hpp"
#include "testkit/services.hpp"

namespace corvantis::ssh {
namespace executor_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads in binary mode so that CR LF pairs and bytes that are not valid UTF-8 arrive unchanged. A
// file that cannot be opened gives an empty string, not an error, so a caller that depends on the
// content has to check for that itself.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes off a whole run of trailing CR and LF, so "abc\r\n" gives "abc" and a string of line ends
// gives "". The emptiness test comes first because back() on an empty string is undefined.
std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs one call to its end on a private io_context. io.run() returns once the coroutine has
// finished, so f.get() does not wait, and it rethrows whatever escaped the coroutine. The executor
// is a local that has to outlive the call, which holds because run() has returned before the
// function leaves.
SshResult run(SshTarget target, std::string command, std::chrono::nanoseconds timeout = 10s,
              std::size_t limit = kDefaultOutputLimit) {
  asio::io_context io;
  SshExecutor executor;
  auto f = asio::co_spawn(io, executor.run(std::move(target), std::move(command), timeout, limit), asio::use_future);
  io.run();
  return f.get();
}

struct Sshd {
  std::string host;
  std::uint16_t port = 0;
  std::string dir;
  std::string user;
  std::string password;

  std::string key(const std::string& name) const { return read_file(dir + "/keys/" + name); }
  // The line end has to go because fingerprints are compared and pinned as exact strings.
  std::string fingerprint(const std::string& host_key) const {
    return trim_newline(read_file(dir + "/" + host_key + ".fp"));
  }
  // Fills SshTarget by position, so the order here must follow the order of its fields. Without a
  // pin the executor accepts the key it is shown and reports it; with one it insists on that key.
  SshTarget target(SshAuth auth, std::optional<std::string> pinned = std::nullopt) const {
    return SshTarget{host, port, user, std::move(auth), std::move(pinned)};
  }
  SshTarget password_target(std::optional<std::string> pinned = std::nullopt) const {
    return target(SshPassword{password}, std::move(pinned));
  }
};

// A macro because it declares the variable in the body of the test itself. The address is cut at
// its last colon, so "host:2222" gives "host" and 2222 and earlier colons stay in the host part.
// It expands to several statements, so it cannot be the body of an if without braces, and the
// caller supplies the final semicolon.
#define REQUIRE_SSHD(out)                                                         \
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SSHD", out##_address);                \
  Sshd out;                                                                       \
  out.host = out##_address.substr(0, out##_address.rfind(':'));                   \
  out.port = static_cast<std::uint16_t>(std::stoi(out##_address.substr(out##_address.rfind(':') + 1))); \
  out.dir = testkit::env("CORVANTIS_TEST_SSHD_DIR").value_or("");                 \
  out.user = testkit::env("CORVANTIS_TEST_SSHD_USER").value_or("");               \
  out.password = testkit::env("CORVANTIS_TEST_SSHD_PASSWORD").value_or("")

TEST(SshExecutor, EveryCredentialFormatRunsTheCommandAndLearnsTheHostKey) {
  REQUIRE_SSHD(sshd);
  const std::string config = read_file(sshd.dir + "/keys/running-config.txt");
  // An empty text here would mean that the file was not read, and the comparisons below would then
  // be made against nothing.
  ASSERT_FALSE(config.empty());
  const std::string served = sshd.fingerprint("host_ed25519");
  // "SHA256:" is 7 characters and a 32-byte digest takes 43 in base64 without padding, 50
  // together. A missing fingerprint file stops the test here instead of pinning an empty string.
  ASSERT_EQ(served.size(), 50u);

  struct Case {
    std::string name;
    SshAuth auth;
  };
  const std::string pass = "keypass123";
  // The encrypted keys share one passphrase, while the plain ones pass none.
  const Case cases[] = {
      {"password", SshPassword{sshd.password}},
      {"openssh ed25519", SshPrivateKey{sshd.key("openssh_ed25519"), std::nullopt}},
      {"openssh ed25519 with passphrase", SshPrivateKey{sshd.key("openssh_ed25519_enc"), pass}},
      {"openssh rsa", SshPrivateKey{sshd.key("openssh_rsa"), std::nullopt}},
      {"pkcs1 rsa pem", SshPrivateKey{sshd.key("pkcs1_rsa"), std::nullopt}},
      {"pkcs1 rsa pem, DEK-Info encrypted", SshPrivateKey{sshd.key("pkcs1_rsa_enc"), pass}},
      {"pkcs8 rsa", SshPrivateKey{sshd.key("pkcs8_rsa"), std::nullopt}},
      {"pkcs8 rsa encrypted", SshPrivateKey{sshd.key("pkcs8_rsa_enc"), pass}},
      {"sec1 ecdsa pem", SshPrivateKey{sshd.key("sec1_ecdsa"), std::nullopt}},
      {"putty v2 rsa", SshPrivateKey{sshd.key("ppk2_rsa"), std::nullopt}},
      {"putty v2 rsa encrypted", SshPrivateKey{sshd.key("ppk2_rsa_enc"), pass}},
      {"putty v3 ed25519", SshPrivateKey{sshd.key("ppk3_ed25519"), std::nullopt}},
      {"putty v3 ed25519 encrypted", SshPrivateKey{sshd.key("ppk3_ed25519_enc"), pass}},
      {"putty v3 ecdsa", SshPrivateKey{sshd.key("ppk3_ecdsa"), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto learnt = run(sshd.target(c.auth), "show running-config");
    ASSERT_TRUE(learnt.has_value()) << learnt.error().message;
    // The configuration holds a byte that is not UTF-8, so the expected text goes through the same
    // lossy decoding as the output.
    EXPECT_EQ(learnt->stdout_text, utf8_lossy(config));
    EXPECT_EQ(learnt->observed_fingerprint, served);

    auto pinned = run(sshd.target(c.auth, served), "show running-config");
    ASSERT_TRUE(pinned.has_value()) << pinned.error().message;
    EXPECT_EQ(pinned->stdout_text, learnt->stdout_text);
    // A fingerprint is reported only when it was learnt. A call that came with a matching pin
    // leaves it empty, so a caller can store whatever it finds here as a new pin.
    EXPECT_EQ(pinned->observed_fingerprint, std::nullopt);
  }
}

TEST(SshExecutor, OutputIsLossyUtf8WithLineEndsKept) {
  REQUIRE_SSHD(sshd);
  auto r = run(sshd.password_target(), "show running-config");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // EF BF BD is U+FFFD, the replacement for the one byte that could not be decoded. The CR LF
  // after "uplink" shows that line ends are not normalised.
  EXPECT_NE(r->stdout_text.find(" description caf\xEF\xBF\xBD uplink\r\n"), std::string::npos) << r->stdout_text;
  EXPECT_TRUE(r->stdout_text.starts_with("hostname edge-1\r\n!\r\n"));
}

TEST(SshExecutor, ExitStatusDecidesWithTrimmedStandardError) {
  REQUIRE_SSHD(sshd);
  struct Case {
    std::string command;
    std::optional<std::string> error;  // none: success with empty output
  };
  // A failure text is the status, followed by a colon and the standard error if trimming leaves
  // any: status 1 with "denied" gives "command exited with status 1: denied". For "blank-fail"
  // nothing is left, so the text ends at the number.
  const Case cases[] = {
      {"warn-ok", std::nullopt},
      {"blank-fail", "command exited with status 2"},
      {"reboot", "command exited with status 1: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Several rounds: sshd sends end-of-file and the exit status in either order.
    for (int round = 0; round < 5; ++round) {
      auto r = run(sshd.password_target(), c.command);
      if (c.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, SshError::Kind::Failed);
        EXPECT_EQ(r.error().message, *c.error);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->stdout_text, "");
      }
    }
  }
}

TEST(SshExecutor, RefusalsAndFailuresCarryTheirTexts) {
  REQUIRE_SSHD(sshd);
  const std::string served = sshd.fingerprint("host_ed25519");
  const std::string old_key = sshd.fingerprint("host_old_ed25519");
  std::string lower = served;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF. Base64 is case-sensitive, so the lowered text stands for another digest and must not
  // match.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The pin is quoted exactly as it was given, so a trailing blank shows up before the comma.
  auto mismatch = [&](const std::string& pinned) {
    return "SSH host key verification failed for " + sshd.host + ":" + std::to_string(sshd.port) + ": expected " +
           pinned + ", server presented " + served +
           " — possible MITM attack, or the device's host key legitimately rotated (an operator must explicitly "
           "re-pin it, e.g. by resetting this device's SSH credentials)";
  };
  struct Case {
    std::string name;
    SshTarget target;
    std::string expected;
  };
  SshTarget refused_port = sshd.password_target();
  // The test counts on nothing listening on port 1, which makes the refusal immediate.
  refused_port.port = 1;
  SshTarget bad_key_closed_port = sshd.target(SshPrivateKey{sshd.key("openssh_ed25519_enc"), "wrong"});
  bad_key_closed_port.port = 1;
  const Case cases[] = {
      {"rotated host key", sshd.password_target(old_key), mismatch(old_key)},
      {"pin differing in case", sshd.password_target(lower), mismatch(lower)},
      {"pin with a trailing blank", sshd.password_target(served + " "), mismatch(served + " ")},
      {"wrong password", sshd.target(SshPassword{"nope"}), "SSH authentication failed for corvtest@" + sshd.host},
      {"refused connection", refused_port, "SSH connect to " + sshd.host + ":1 failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.target, "show running-config");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.expected);
  }

  // A key that does not open fails before anything is sent: even a closed port is not tried.
  for (auto [key, passphrase] : {std::pair<std::string, std::optional<std::string>>{"openssh_ed25519_enc", "wrong"},
                                 {"openssh_ed25519_enc", std::nullopt},
                                 {"pkcs1_rsa_enc", std::nullopt},
                                 {"pkcs8_rsa_enc", "wrong"},
                                 {"ppk2_rsa_enc", "wrong"},
                                 {"ppk3_ed25519_enc", "wrong"},
                                 {"ppk3_ed25519_enc", std::nullopt}}) {
    SCOPED_TRACE(key);
    SshTarget t = sshd.target(SshPrivateKey{sshd.key(key), passphrase});
    // If the connection were tried first, the error would be the connect failure of port 1. Seeing
    // the parse error therefore proves that the key is opened before the network is used.
    t.port = 1;
    auto r = run(t, "show running-config");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("failed to parse SSH private key: ")) << r.error().message;
  }
}

TEST(SshExecutor, OneDeadlineCoversTheWholeCall) {
  REQUIRE_SSHD(sshd);
  struct Case {
    std::chrono::nanoseconds limit;
    std::string text;
  };
  // The text names the limit that was asked for, not the time that passed, and 1500 ms is written
  // as "1.5s".
  for (const auto& c : {Case{1s, "1s"}, Case{1500ms, "1.5s"}}) {
    auto r = run(sshd.password_target(), "sleep", c.limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "SSH command timed out after " + c.text);
  }
}

TEST(SshExecutor, OutputBeyondTheLimitEndsTheCall) {
  REQUIRE_SSHD(sshd);
  // The limit is inclusive: 100000 bytes pass under a limit of 100000 and one more byte fails. The
  // failure has its own kind so that a caller can tell it from a command that went wrong.
  auto exact = run(sshd.password_target(), "size 100000", 10s, 100000);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->stdout_text, std::string(100000, 'x'));
  auto over = run(sshd.password_target(), "size 100001", 10s, 100000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, SshError::Kind::OutputTooLarge);
}

TEST(SshExecutor, ManyCallsAtOnceOnSeveralThreads) {
  REQUIRE_SSHD(sshd);
  asio::io_context io;
  // One executor serves all sixteen calls, so state shared between them would show up here.
  auto executor = std::make_shared<SshExecutor>();
  std::vector<std::future<SshResult>> futures;
  // All calls are queued before a thread enters io.run(), because run() on a context without work
  // returns at once.
  for (int i = 0; i < 16; ++i) {
    futures.push_back(asio::co_spawn(io, executor->run(sshd.password_target(), "size " + std::to_string(1000 + i), 20s),
                                     asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  // The threads leave run() when the last call has ended, so the futures below are ready.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    auto r = futures[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Each call asks for a different size, so output that reached the wrong call gives a wrong
    // length: call 3 must get 1003 characters.
    EXPECT_EQ(r->stdout_text.size(), static_cast<std::size_t>(1000 + i));
  }
}

TEST(SshText, DurationsFingerprintsAndLossyDecoding) {
  struct D {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The unit is the largest of s, ms, µs and ns that the value reaches, with the fraction kept
  // exactly and no trailing zeros: 1250 µs is "1.25ms". There is no unit above seconds, so ten
  // minutes is "600s".
  for (const auto& c : {D{15s, "15s"}, D{1500ms, "1.5s"}, D{500ms, "500ms"}, D{1250us, "1.25ms"},
                        D{std::chrono::nanoseconds(1'000'000'001), "1.000000001s"}, D{7us, "7µs"}, D{3ns, "3ns"},
                        D{0ns, "0ns"}, D{600s, "600s"}}) {
    EXPECT_EQ(duration_text(c.d), c.text);
  }
  // sha256("") in base64 is 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=.
  EXPECT_EQ(host_key_fingerprint(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");

  struct L {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off but well-begun sequence counts as one error, so E2 82 gives one replacement. Bytes
  // that cannot belong together are replaced one by one: C0 starts no sequence and AF cannot lead,
  // which makes two, and A0 may not follow ED (a surrogate), which makes three for ED A0 80.
  for (const auto& c : {L{"plain", "plain"}, L{"caf\xC3\xA9", "caf\xC3\xA9"}, L{"caf\xE9!", "caf" + r + "!"},
                        L{"\xE2\x82", r}, L{"\xE2\x82x", r + "x"}, L{"\xF0\x9F\x98", r},
                        L{"\xC0\xAF", r + r}, L{"\xED\xA0\x80", r + r + r}, L{"\xFF\xFE", r + r}}) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace executor_test
}  // namespace corvantis::ssh
