#include "auth/throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::auth {
namespace throttle_test {

using namespace std::chrono_literals;
using bootstrap::IpAddr;

IpAddr ip(std::string_view text) {
  auto a = bootstrap::parse_ip_addr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddr{});
}

const auto t0 = LoginRateLimiter::Clock::time_point(1000s);

TEST(LoginThrottle, DefaultsAllowABurstOfFiveThenOneAMinutePerAddress) {
  LoginRateLimiter limiter(bootstrap::LoginRateLimitConfig{});
  const auto a = ip("192.0.2.7");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check_at("admin", a, t0)) << i;
  // The address is spent: another name from it is refused too, another address is not.
  EXPECT_FALSE(limiter.check_at("admin", a, t0));
  EXPECT_FALSE(limiter.check_at("operator", a, t0));
  EXPECT_TRUE(limiter.check_at("admin", ip("192.0.2.8"), t0));
  EXPECT_FALSE(limiter.check_at("admin", a, t0 + 59s));
  EXPECT_TRUE(limiter.check_at("operator", a, t0 + 59s + 61s));
}

TEST(LoginThrottle, BothBucketsAreChargedAndResetFreesOnlyThePair) {
  bootstrap::LoginRateLimitConfig cfg;
  cfg.burst_capacity = 2;
  cfg.refill_per_sec = 0;
  LoginRateLimiter limiter(cfg);
  const auto a = ip("2001:db8::1");
  EXPECT_TRUE(limiter.check_at("alice", a, t0));
  EXPECT_TRUE(limiter.check_at("alice", a, t0));
  EXPECT_FALSE(limiter.check_at("alice", a, t0));
  limiter.reset("alice", a);
  // The pair starts full again, the address stays spent.
  EXPECT_FALSE(limiter.check_at("alice", a, t0));
  // The refused attempts still charged the pair: from a fresh address it has no token left.
  LoginRateLimiter other(cfg);
  const auto b = ip("2001:db8::2");
  EXPECT_TRUE(other.check_at("bob", a, t0));
  EXPECT_TRUE(other.check_at("bob", a, t0));
  EXPECT_FALSE(other.check_at("carol", a, t0));  // address spent, carol's pair charged once
  EXPECT_TRUE(other.check_at("carol", b, t0));   // another pair and address
}

TEST(LoginThrottle, EdgeConfigurationsAndTheSweep) {
  {
    bootstrap::LoginRateLimitConfig cfg;
    cfg.burst_capacity = 0;
    LoginRateLimiter limiter(cfg);
    EXPECT_FALSE(limiter.check_at("admin", ip("10.0.0.1"), t0));
  }
  bootstrap::LoginRateLimitConfig cfg;
  cfg.burst_capacity = 1;
  cfg.refill_per_sec = 0;
  LoginRateLimiter limiter(cfg);
  const auto a = ip("10.0.0.1");
  EXPECT_TRUE(limiter.check_at("admin", a, t0));
  EXPECT_FALSE(limiter.check_at("admin", a, t0 + 10000s));  // no refill, ever
  EXPECT_EQ(limiter.size(), 2u);
  limiter.prune_at(3600s, t0 + 10000s + 3599s);  // idle for less than the age: kept
  EXPECT_EQ(limiter.size(), 2u);
  limiter.prune_at(3600s, t0 + 10000s + 3600s);  // idle for exactly the age: dropped
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_TRUE(limiter.check_at("admin", a, t0 + 20000s));
}

TEST(LoginThrottle, IPv4AndItsMappedFormAreDifferentKeys) {
  bootstrap::LoginRateLimitConfig cfg;
  cfg.burst_capacity = 1;
  cfg.refill_per_sec = 0;
  LoginRateLimiter limiter(cfg);
  EXPECT_TRUE(limiter.check_at("admin", ip("10.0.0.1"), t0));
  EXPECT_FALSE(limiter.check_at("admin", ip("10.0.0.1"), t0));
  EXPECT_TRUE(limiter.check_at("admin", ip("::ffff:10.0.0.1"), t0));
}

TEST(LoginThrottle, LongNamesCostAFixedSizeKey) {
  bootstrap::LoginRateLimitConfig cfg;
  LoginRateLimiter limiter(cfg);
  const std::string huge(2 * 1024 * 1024, 'x');
  EXPECT_TRUE(limiter.check_at(huge, ip("10.0.0.9"), t0));
  EXPECT_TRUE(limiter.check_at(huge, ip("10.0.0.9"), t0));
  EXPECT_EQ(limiter.size(), 2u);
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  bootstrap::LoginRateLimitConfig cfg;
  cfg.trusted_proxy_ips = {ip("10.0.0.1"), ip("10.0.0.2"), ip("::ffff:10.0.0.3")};
  LoginRateLimiter limiter(cfg);
  LoginRateLimiter no_proxies(bootstrap::LoginRateLimitConfig{});
  using O = std::optional<std::string_view>;
  const struct {
    const LoginRateLimiter* limiter;
    std::string peer;
    O header;
    std::string expected;
  } cases[] = {
      {&no_proxies, "10.0.0.1", "198.51.100.4", "10.0.0.1"},
      {&limiter, "192.0.2.50", "198.51.100.4", "192.0.2.50"},        // untrusted peer
      {&limiter, "10.0.0.1", std::nullopt, "10.0.0.1"},
      {&limiter, "10.0.0.1", "198.51.100.4", "198.51.100.4"},
      {&limiter, "10.0.0.1", "198.51.100.4, 10.0.0.2", "198.51.100.4"},       // client, proxy A (trusted)
      {&limiter, "10.0.0.1", "198.51.100.4, 203.0.113.9, 10.0.0.2", "203.0.113.9"},  // proxy B untrusted
      {&limiter, "10.0.0.1", "10.0.0.2, 10.0.0.1", "10.0.0.2"},             // all trusted: left-most
      {&limiter, "10.0.0.1", "198.51.100.4:8080, [2001:db8::1]", "10.0.0.1"},  // nothing parses
      {&limiter, "10.0.0.1", " 2001:db8::7 ,garbage", "2001:db8::7"},
      {&limiter, "10.0.0.1", "", "10.0.0.1"},
      {&limiter, "10.0.0.3", "198.51.100.4", "10.0.0.3"},                  // mapped entry only matches mapped
      {&limiter, "::ffff:10.0.0.3", "198.51.100.4", "198.51.100.4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bootstrap::to_string(client_ip(*c.limiter, ip(c.peer), c.header)), c.expected)
        << c.peer << " | " << (c.header ? *c.header : "-");
  }
}

}  // namespace throttle_test
}  // namespace corvantis::auth
