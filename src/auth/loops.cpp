/*
 * Runs two loops that sleep on a supplied clock and then clean up: one deletes expired sessions
 * through the store, the other prunes the login limiter. A sleep that returns false ends the loop
 * without another cleanup.
 */
#include "auth/loops.hpp"

#include <algorithm>
#include <random>

#include "core/durations.hpp"
#include "core/attempt.hpp"
#include "logging/log.hpp"

namespace corvantis::auth {

boost::asio::awaitable<bool> session_cleanup_cycle(AuthStore& store, journal::LoopClock& clock, std::stop_token stop) {
  const bool awake = co_await clock.sleep(kSessionCleanupPeriod, stop);
  if (!awake) co_return false;
  const auto deleted = co_await attempt(store.delete_expired_sessions());
  if (!deleted) {
    CORVANTIS_LOG_WARN(kSessionCleanupTarget, "session cleanup: sweep failed", field("error", deleted.error().message()));
  } else if (*deleted > 0) {
    CORVANTIS_LOG_INFO(kSessionCleanupTarget, "session cleanup: swept expired login sessions", field("deleted", *deleted));
  }
  // Also true after a failed sweep, so the loop carries on and tries again after the next sleep.
  co_return true;
}

boost::asio::awaitable<void> run_session_cleanup(AuthStoreHandle store, std::shared_ptr<journal::LoopClock> clock,
                                                 std::stop_token stop) {
  for (;;) {
    const bool go_on = co_await session_cleanup_cycle(*store, *clock, stop);
    if (!go_on) co_return;
  }
}

std::chrono::milliseconds login_sweep_sleep(std::uint64_t sweep_interval_secs, std::uint64_t draw) noexcept {
  const std::uint64_t period_ms = journal::loop_period(sweep_interval_secs).count();
  const std::uint64_t spread = std::max<std::uint64_t>(1, period_ms / 10);
  // For 900 s the spread is 90000 ms: a draw of 90000 adds all of it, 90001 wraps to 0. The + 1
  // makes the upper bound reachable.
  return std::chrono::milliseconds(period_ms + draw % (spread + 1));
}

boost::asio::awaitable<void> run_login_sweep(std::shared_ptr<LoginRateLimiter> limiter,
                                             std::shared_ptr<journal::LoopClock> clock, std::stop_token stop) {
  const std::uint64_t period = limiter->config().sweep_interval_secs;
  const auto idle = duration_within<std::chrono::seconds>(limiter->config().stale_after_secs, 1, 1ULL << 40);
  // Seeded anew for each run, so processes started together do not sweep in step.
  std::mt19937_64 random(std::random_device{}());
  for (;;) {
    const bool awake = co_await clock->sleep(login_sweep_sleep(period, random()), stop);
    if (!awake) co_return;
    limiter->prune(idle);
  }
}

}  // namespace corvantis::auth
