// The two background loops of sign-in: the hourly deletion of expired sessions and the sweep
// that drops idle login-throttle buckets. Each is one coroutine started once at start-up; it
// sleeps first, keeps no state between cycles and ends only when its stop token is requested.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "auth/store.hpp"
#include "auth/throttle.hpp"
#include "journal/retention.hpp"

namespace corvantis::auth {

inline constexpr std::string_view kSessionCleanupTarget = "corvantis_agent::session_cleanup";
inline constexpr std::chrono::seconds kSessionCleanupPeriod{3600};

// One cycle: sleep the hour, delete expired sessions, INFO "session cleanup: swept expired
// login sessions" {deleted} when any went, WARN "session cleanup: sweep failed" {error} on a
// failure. False when stopped during the sleep.
boost::asio::awaitable<bool> session_cleanup_cycle(AuthStore& store, journal::LoopClock& clock, std::stop_token stop);
boost::asio::awaitable<void> run_session_cleanup(AuthStoreHandle store, std::shared_ptr<journal::LoopClock> clock,
                                                 std::stop_token stop = {});

// The sweep's sleep: the period (0 counts as 1 s) plus a uniform 0..=max(1, period ms / 10) ms.
std::chrono::milliseconds login_sweep_sleep(std::uint64_t sweep_interval_secs, std::uint64_t draw) noexcept;
// Sleeps, prunes buckets idle for stale_after_secs (0 counts as 1), logs nothing.
boost::asio::awaitable<void> run_login_sweep(std::shared_ptr<LoginRateLimiter> limiter,
                                             std::shared_ptr<journal::LoopClock> clock, std::stop_token stop = {});

}  // namespace corvantis::auth
