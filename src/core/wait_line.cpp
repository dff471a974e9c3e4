#include "core/wait_line.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/signal_wait.hpp"

namespace corvantis::detail {

namespace asio = boost::asio;

// A channel with room for one message: a wake-up sent before the waiter waits is kept, and
// sending never blocks or runs the waiter inside the sender's call (channels post completions).
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor) : channel(executor, 1) {}
  SignalChannel channel;
};

std::shared_ptr<WakeSignal> make_wake_signal(const asio::any_io_executor& executor) {
  return std::make_shared<WakeSignal>(executor);
}

void wake(WakeSignal& signal) noexcept { signal.channel.try_send(boost::system::error_code{}); }

asio::awaitable<bool> await_wake(std::shared_ptr<WakeSignal> signal,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  try {
    co_await receive_until(signal, signal->channel, deadline);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return true;
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void throw_operation_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "wait cancelled");
}

}  // namespace corvantis::detail
