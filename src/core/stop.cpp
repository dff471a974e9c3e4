#include "core/stop.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/wait_line.hpp"

namespace corvantis {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_until(std::shared_ptr<detail::WakeSignal> signal, std::stop_token stop,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Runs on the requesting thread (or here, when stop was already requested); the signal is
  // safe to trigger from any thread and keeps the wake-up until the wait begins.
  std::stop_callback on_stop(stop, [signal] { detail::wake(*signal); });
  const bool cancelled = co_await detail::await_wake(signal, deadline);
  if (cancelled) detail::throw_operation_aborted();
}

// Now plus `duration`; durations beyond the clock's range end as late as it can count.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration duration) {
  const auto now = std::chrono::steady_clock::now();
  return duration >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                        : now + duration;
}

}  // namespace

asio::awaitable<void> wait_for_stop(std::stop_token stop) {
  if (stop.stop_requested()) co_return;
  auto signal = detail::make_wake_signal(co_await asio::this_coro::executor);
  co_await wait_until(std::move(signal), stop, std::nullopt);
}

asio::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  if (stop.stop_requested()) co_return false;
  auto signal = detail::make_wake_signal(co_await asio::this_coro::executor);
  co_await wait_until(std::move(signal), stop, deadline_after(duration));
  co_return !stop.stop_requested();
}

asio::awaitable<void> sleep_until_woken(std::shared_ptr<detail::WakeSignal> signal,
                                        std::chrono::steady_clock::duration duration, std::stop_token stop) {
  if (stop.stop_requested()) co_return;
  co_await wait_until(std::move(signal), stop, deadline_after(duration));
}

}  // namespace corvantis
