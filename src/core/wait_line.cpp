#include "core/wait_line.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvantis::detail {

namespace asio = boost::asio;

// A channel with room for one message: a wake-up sent before the waiter waits is kept, and
// sending never blocks or runs the waiter inside the sender's call (channels post completions).
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

std::shared_ptr<WakeSignal> make_wake_signal(const asio::any_io_executor& executor) {
  return std::make_shared<WakeSignal>(executor);
}

void wake(WakeSignal& signal) noexcept { signal.channel.try_send(boost::system::error_code{}); }

asio::awaitable<bool> await_wake(std::shared_ptr<WakeSignal> signal,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The deadline is a timer that sends to the same channel, not a second wait raced against
  // the receive (`receive || timer`): the waits of such a race complete on whichever I/O
  // threads run them, and one's cancelling the other while that one completes and frees its
  // cancellation handler on another thread is a use after free. Here only the receive waits;
  // the timer's handler just sends, which is safe from any thread. The receive reports through
  // as_tuple, so only a coroutine cancelled before the wait throws.
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await asio::this_coro::executor, *deadline);
    timer->async_wait([signal](const boost::system::error_code& error) {
      if (!error) wake(*signal);
    });
  }
  bool aborted = false;
  try {
    co_await signal->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (timer) timer->cancel();
  if (aborted) co_return true;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void throw_operation_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "wait cancelled");
}

}  // namespace corvantis::detail
