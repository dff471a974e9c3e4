#include "auth/password.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>
#include <string>

#include "core/error.hpp"

namespace corvantis::auth {
namespace password_test {

std::string run_command(const std::string& cmd) {
  std::array<char, 512> buf{};
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  const int status = ::pclose(p);
  if (status != 0) ADD_FAILURE() << cmd << " exited with " << status << ": " << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PasswordRule, CountsCharactersNotBytes) {
  const struct {
    std::string password;
    bool ok;
  } cases[] = {
      {"", false},
      {"1234567", false},
      {"12345678", true},
      {"пароль7", false},     // 7 characters, 13 bytes
      {"пароль12", true},     // 8 characters
      {" padded ", true},     // blanks count and are kept
      {"日本語パスワー", false},  // 7 characters, 21 bytes
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(validate_password(c.password)) << c.password;
    } else {
      try {
        validate_password(c.password);
        ADD_FAILURE() << "accepted " << c.password;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "password must contain at least 8 characters");
      }
    }
  }
}

TEST(PasswordHash, WritesArgon2idPhcWithFreshSaltAndVerifies) {
  const std::string a = hash_password("correct horse");
  const std::string b = hash_password("correct horse");
  const std::regex phc(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(a, phc)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password("correct horse", a));
  EXPECT_TRUE(verify_password("correct horse", b));
  EXPECT_FALSE(verify_password("correct horsE", a));
  EXPECT_FALSE(verify_password("", a));
}

TEST(PasswordHash, AnythingUnparsableIsAWrongPassword) {
  const std::string good = hash_password("secret-password");
  const std::string body = good.substr(good.find("$m="));  // "$m=...$salt$hash"
  const std::string cases[] = {
      "",
      "secret-password",
      "$argon2id",
      "$scrypt" + body,
      "$argon2id$v=20" + body,
      "$argon2id$v=" + body,
      "$argon2id$v=19$m=19456,t=2$c2FsdHNhbHQ$aGFzaA",
      "$argon2id$v=19$t=2,m=19456,p=1$c2FsdHNhbHQ$aGFzaA",
      "$argon2id$v=19$m=19456,t=2,p=1$!!!$aGFzaA",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$",
      "$argon2id$v=19$m=x,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
      "$argon2id$v=19$m=1,t=0,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",  // refused by Argon2 itself
      good + "$",
      "x" + good,
  };
  for (const auto& stored : cases) EXPECT_FALSE(verify_password("secret-password", stored)) << stored;
}

// Strings written by Debian's Argon2 reference tool verify here, in every variant and in both
// versions, and a string without a version counts as version 19.
TEST(PasswordHash, VerifiesStringsOfTheReferenceTool) {
  const struct {
    std::string flags;
  } cases[] = {{"-id -v 13"}, {"-i -v 13"}, {"-d -v 13"}, {"-i -v 10"}, {"-id -v 10"}};
  for (const auto& c : cases) {
    const std::string encoded =
        run_command("printf %s 'hunter2-hunter2' | argon2 saltsaltsalt " + c.flags + " -t 2 -m 10 -p 2 -e");
    ASSERT_FALSE(encoded.empty()) << c.flags;
    EXPECT_TRUE(verify_password("hunter2-hunter2", encoded)) << encoded;
    EXPECT_FALSE(verify_password("hunter2-hunter3", encoded)) << encoded;
  }
  const std::string v19 = run_command("printf %s 'hunter2-hunter2' | argon2 saltsaltsalt -id -v 13 -t 2 -m 10 -p 1 -e");
  const std::string unversioned = std::regex_replace(v19, std::regex(R"(\$v=19)"), "");
  ASSERT_NE(unversioned, v19);
  EXPECT_TRUE(verify_password("hunter2-hunter2", unversioned));
}

// A thread reuses its Argon2 work area: checks of several memory costs in turn on one thread
// (smaller, ours, beyond what a thread keeps, then back down) each give the reference tool's
// answer, whatever an earlier check left in the area.
TEST(PasswordHash, ChecksOfEveryMemoryCostInTurnOnOneThread) {
  const struct {
    const char* kib;
    const char* passes;
  } cases[] = {{"1024", "2"}, {"19456", "2"}, {"67584", "1"}, {"19456", "1"}, {"8", "3"}, {"4096", "2"}};
  for (const auto& c : cases) {
    const std::string encoded = run_command(std::string("printf %s 'hunter2-hunter2' | argon2 saltsaltsalt -id -t ") +
                                            c.passes + " -k " + c.kib + " -p 1 -e");
    ASSERT_FALSE(encoded.empty()) << c.kib;
    EXPECT_TRUE(verify_password("hunter2-hunter2", encoded)) << encoded;
    EXPECT_FALSE(verify_password("hunter2-hunter3", encoded)) << encoded;
    EXPECT_TRUE(verify_password("hunter2-hunter2", hash_password("hunter2-hunter2"))) << c.kib;
  }
}

// The memory readied ahead of the process's first hash is taken over by the first thread that
// needs memory: on it, checks of our memory cost and of a larger one and a fresh hash all give
// the reference tool's answers; preparing a second time changes nothing.
TEST(PasswordHash, TheFirstHashTakesOverTheMemoryReadiedForIt) {
  prepare_first_hash();
  prepare_first_hash();
  const std::string ours = run_command("printf %s 'hunter2-hunter2' | argon2 saltsaltsalt -id -t 2 -k 19456 -p 1 -e");
  const std::string larger = run_command("printf %s 'hunter2-hunter2' | argon2 saltsaltsalt -id -t 1 -k 20480 -p 1 -e");
  std::thread([&] {
    EXPECT_TRUE(verify_password("hunter2-hunter2", ours));
    EXPECT_FALSE(verify_password("hunter2-hunter3", ours));
    EXPECT_TRUE(verify_password("hunter2-hunter2", larger));
    EXPECT_TRUE(verify_password("hunter2-hunter2", hash_password("hunter2-hunter2")));
  }).join();
}

// Our strings verify with an independent implementation (the Python binding).
TEST(PasswordHash, OurStringsVerifyElsewhere) {
  const std::string hash = hash_password("пароль-с-юникодом");
  const std::string script = "import argon2,sys; argon2.PasswordHasher().verify(sys.argv[1], sys.argv[2].encode()); print('ok')";
  EXPECT_EQ(run_command("/usr/bin/python3 -c \"" + script + "\" '" + hash + "' 'пароль-с-юникодом'"), "ok");
}

TEST(PasswordHasher, RunsTheWorkOffTheCallersThread) {
  PasswordHasher hasher(1);
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        const auto caller = std::this_thread::get_id();
        std::string h = co_await hasher.hash("a long password");
        EXPECT_TRUE(std::this_thread::get_id() == caller);  // resumed where it started
        const bool right = co_await hasher.verify("a long password", h);
        const bool wrong = co_await hasher.verify("another password", h);
        co_await hasher.verify_dummy("whatever it is");
        co_return std::pair{right, wrong};
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), (std::pair{true, false}));
  EXPECT_TRUE(verify_password("corvantis-agent: no account has this user name yet.", dummy_password_hash()));
}

// A caller's context may end as soon as its last check has returned: the hasher's threads must
// be done with that context by then. Many short-lived contexts, each run by two threads (one of
// them asleep waiting for work when the result arrives), each destroyed right after its check.
TEST(PasswordHasher, ACallersContextMayEndAsSoonAsItsCheckReturns) {
  PasswordHasher hasher(2);
  for (int i = 0; i < 300; ++i) {
    auto io = std::make_unique<boost::asio::io_context>(2);
    bool matched = true;
    boost::asio::co_spawn(
        *io, [&]() -> boost::asio::awaitable<void> { matched = co_await hasher.verify("a password", "not a hash"); },
        boost::asio::detached);
    std::thread helper([&io] { io->run(); });
    io->run();
    helper.join();
    io.reset();
    ASSERT_FALSE(matched) << "round " << i;
  }
}

}  // namespace password_test
}  // namespace corvantis::auth
