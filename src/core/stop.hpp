// std::stop_token wired to Asio: a stop request wakes a waiting coroutine at once, from
// whichever thread requests it. Background loops take a stop token and sleep through these,
// so an idle loop costs no wake-ups and a shutdown does not wait for its sleep to run out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stop_token>

namespace corvantis {

namespace detail {
class WakeSignal;  // core/wait_line.hpp
}  // namespace detail

// Completes once `stop` is requested (at once when it already is). The wait is cancellable:
// cancelled, it throws operation_aborted.
boost::asio::awaitable<void> wait_for_stop(std::stop_token stop);

// Sleeps for `duration` or until `stop` is requested, whichever comes first; true when the
// whole duration passed without a stop request. Durations beyond the clock's range sleep as
// long as it can count.
boost::asio::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::duration duration, std::stop_token stop);

// The same sleep that `signal` also ends, woken from any thread (detail::wake): for a wait that
// another part of the process may cut short, such as an idle worker's.
boost::asio::awaitable<void> sleep_until_woken(std::shared_ptr<detail::WakeSignal> signal,
                                               std::chrono::steady_clock::duration duration, std::stop_token stop);

}  // namespace corvantis
