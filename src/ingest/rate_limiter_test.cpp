#include "ingest/rate_limiter.hpp"

#include "ingest/log_gate.hpp"

#include <gtest/gtest.h>

namespace corvantis::ingest {
namespace rate_limiter_test {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

ip::address v4(std::uint32_t n) { return ip::address_v4(n); }

TEST(SourceRateLimiter, BurstThenRefill) {
  SourceRateLimiter limiter(20);
  const auto t0 = SourceRateLimiter::Clock::now();
  const auto a = ip::make_address("10.0.0.1");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.allow_at(a, t0)) << i;
  EXPECT_FALSE(limiter.allow_at(a, t0));
  EXPECT_TRUE(limiter.allow_at(a, t0 + 50ms));
  EXPECT_FALSE(limiter.allow_at(a, t0 + 50ms));
  // Another address has its own bucket; an IPv4-mapped form is another key.
  EXPECT_TRUE(limiter.allow_at(ip::make_address("10.0.0.2"), t0 + 50ms));
  EXPECT_TRUE(limiter.allow_at(ip::make_address("::ffff:10.0.0.1"), t0 + 50ms));
  EXPECT_EQ(limiter.tracked(), 3u);
}

TEST(SourceRateLimiter, RateZeroRefusesButTracks) {
  SourceRateLimiter limiter(0);
  const auto t0 = SourceRateLimiter::Clock::now();
  EXPECT_FALSE(limiter.allow_at(v4(1), t0));
  EXPECT_FALSE(limiter.allow_at(v4(2), t0 + 10s));
  EXPECT_EQ(limiter.tracked(), 2u);
}

TEST(SourceRateLimiter, FullTableEvictsOnlyIdleAddresses) {
  SourceRateLimiter limiter(2);
  const auto t0 = SourceRateLimiter::Clock::now();
  // Ten addresses seen at t0, the rest 301 s later; at 601 s the first ten are idle 601 s.
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(limiter.allow_at(v4(i), t0));
  const auto t1 = t0 + 300s;
  for (std::uint32_t i = 10; i < SourceRateLimiter::kMaxTracked - 1; ++i) ASSERT_TRUE(limiter.allow_at(v4(i), t1));
  EXPECT_EQ(limiter.tracked(), SourceRateLimiter::kMaxTracked - 1);
  // 65535 tracked: one more is admitted.
  EXPECT_TRUE(limiter.allow_at(v4(1u << 24), t1));
  EXPECT_EQ(limiter.tracked(), SourceRateLimiter::kMaxTracked);
  // Full, every address seen within 300 s (the first ten exactly 300 s ago): refused, not tracked.
  EXPECT_FALSE(limiter.allow_at(v4(2u << 24), t1));
  EXPECT_EQ(limiter.tracked(), SourceRateLimiter::kMaxTracked);
  // Known addresses are still served by their buckets.
  EXPECT_TRUE(limiter.allow_at(v4(11), t1));
  // One second later the first ten are idle for 301 s: all go, the newcomer gets a full bucket.
  const auto t2 = t1 + 1s;
  EXPECT_TRUE(limiter.allow_at(v4(3u << 24), t2));
  EXPECT_TRUE(limiter.allow_at(v4(3u << 24), t2));
  EXPECT_FALSE(limiter.allow_at(v4(3u << 24), t2));
  EXPECT_EQ(limiter.tracked(), SourceRateLimiter::kMaxTracked - 10 + 1);
  EXPECT_FALSE(limiter.tracks(v4(0)));
  EXPECT_TRUE(limiter.tracks(v4(10)));
}

TEST(SourceRateLimiter, RefusedDatagramsRenewTheEntry) {
  // Rate 0: every datagram is refused, so only refusals can keep the flooder's entry fresh.
  SourceRateLimiter limiter(0);
  const auto t0 = SourceRateLimiter::Clock::now();
  const auto flooder = v4(7);
  EXPECT_FALSE(limiter.allow_at(flooder, t0));
  const auto t1 = t0 + 400s;
  EXPECT_FALSE(limiter.allow_at(flooder, t1));
  for (std::uint32_t i = 0; limiter.tracked() < SourceRateLimiter::kMaxTracked; ++i)
    (void)limiter.allow_at(v4(0x20000000 + i), t1);
  // Nobody is idle: the newcomer is not tracked, the flooder keeps its entry.
  (void)limiter.allow_at(v4(0x30000000), t1 + 1s);
  EXPECT_TRUE(limiter.tracks(flooder));
  EXPECT_FALSE(limiter.tracks(v4(0x30000000)));
}

// One line per sender per window; the lines suppressed meanwhile are counted and handed back
// with the sender's next logged one. A full table makes room from senders whose window has
// passed; a sender finding none shares one slot with every other such sender. The steps run
// in order against one gate with room for two senders.
TEST(SenderLogGate, OneLinePerSenderPerWindowWithTheSuppressedCount) {
  SenderLogGate gate(60s, 2);
  const auto t0 = SenderLogGate::Clock::now();
  struct Step {
    const char* what;
    std::uint32_t sender;
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> expected;
  };
  constexpr auto none = std::nullopt;
  const std::vector<Step> steps{
      {"first line of a sender", 1, 0ms, 0},
      {"same sender at once", 1, 1ms, none},
      {"same sender at the window's last moment", 1, 59'999ms, none},
      {"another sender has its own window", 2, 10ms, 0},
      {"window passed: logged with the count", 1, 60'000ms, 2},
      {"the count starts again", 1, 60'001ms, none},
      {"full: a sender whose window passed makes room", 3, 60'010ms, 0},
      {"full, nobody's window passed: the shared slot", 2, 60'011ms, 0},
      {"the shared slot's window holds another sender", 4, 60'012ms, none},
      {"and the first one again", 2, 60'013ms, none},
      {"a tracked sender still has its own count", 1, 120'001ms, 1},
      {"an expired tracked sender is logged anew", 3, 120'010ms, 0},
      {"shared slot's window passed: its count", 5, 120'011ms, 2},
  };
  for (const auto& s : steps) EXPECT_EQ(gate.admit(v4(s.sender), t0 + s.at), s.expected) << s.what;
  EXPECT_EQ(gate.tracked(), 2u);
}

}  // namespace rate_limiter_test
}  // namespace corvantis::ingest
