/*
 * Drives both loops to their end without real waiting, using a clock that records each requested
 * sleep and returns at once. The session test runs against a migrated SQLite file in a temporary
 * directory; the sweep test checks the delay arithmetic first and then one real prune.
 */
#include "auth/loops.hpp"

#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "migration/test_support.hpp"

namespace corvantis::auth {
namespace loops_test {

using namespace std::chrono_literals;

class CountingClock final : public journal::LoopClock {
 public:
  std::vector<std::chrono::milliseconds> sleeps;
  std::size_t cycles = 1;
  journal::Timestamp now() override { return std::chrono::system_clock::now(); }
  // The sleep is recorded before the comparison, so with cycles = 2 the first two calls return
  // true and the third returns false, which ends the loop.
  journal::awaitable<bool> sleep(std::chrono::milliseconds d, std::stop_token) override {
    sleeps.push_back(d);
    co_return sleeps.size() <= cycles;
  }
};

TEST(SessionCleanup, SleepsTheHourThenDeletesOnlyExpiredSessions) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto db = co_await migration::testing::connect_migrated_sqlite(tmp.path / "s.db");
    auto store = std::make_shared<SqlAuthStore>(db, std::make_shared<PasswordHasher>(1));
    auto user = co_await store->create_user("u", "password-1", false, false, std::nullopt);
    const std::string live = co_await store->create_session(user.id, kSessionLifetime);
    // A negative lifetime puts the expiry in the past, so this session is already expired when the
    // loop starts.
    const std::string dead = co_await store->create_session(user.id, -1s);
    auto clock = std::make_shared<CountingClock>();
    clock->cycles = 2;
    co_await run_session_cleanup(store, clock);
    // Two full cycles plus the third sleep, which reports the stop.
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::milliseconds>{3600s, 3600s, 3600s}));
    EXPECT_TRUE((co_await store->resolve_session(live)).has_value());
    // Counts the rows directly, because a refused token alone would not show that the expired row
    // was deleted.
    auto rows = co_await db.query(db::Statement("SELECT token_hash FROM sessions"));
    EXPECT_EQ(rows.size(), 1u);
  });
}

TEST(LoginSweep, SleepsThePeriodPlusABoundedRandomDelay) {
  const struct {
    std::uint64_t period;
    std::uint64_t draw;
    std::chrono::milliseconds expected;
  } cases[] = {
      {900, 0, 900000ms},      {900, 90000, 990000ms}, {900, 90001, 900000ms},  // 0..=90000
      {0, 0, 1000ms},          {0, 100, 1100ms},       {0, 101, 1000ms},       // period 0 counts as 1 s
      {1, 5, 1005ms},
  };
  for (const auto& c : cases) EXPECT_EQ(login_sweep_sleep(c.period, c.draw), c.expected) << c.period << " " << c.draw;

  bootstrap::LoginRateLimitConfig cfg;
  cfg.stale_after_secs = 0;  // counts as one second
  auto limiter = std::make_shared<LoginRateLimiter>(cfg);
  // Dated five seconds back, beyond the one-second idle limit, so the sweep can drop it without
  // waiting. This single check creates two buckets.
  limiter->check_at("u", bootstrap::IpAddr::v4_of({10, 0, 0, 1}), LoginRateLimiter::Clock::now() - 5s);
  EXPECT_EQ(limiter->size(), 2u);
  auto clock = std::make_shared<CountingClock>();
  boost::asio::io_context io;
  // The clock's default of one cycle allows exactly one prune before the loop ends.
  db::testing::run(io, [&]() -> db::awaitable<void> { co_await run_login_sweep(limiter, clock); });
  EXPECT_EQ(limiter->size(), 0u);
}

}  // namespace loops_test
}  // namespace corvantis::auth
