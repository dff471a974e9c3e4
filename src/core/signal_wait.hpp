// Waiting for a one-message signal that another thread sends, with a deadline.
//
// The deadline is a timer that sends to the same channel, not a second wait raced against the
// receive (`receive || timer`): the two waits of such a race complete on whichever I/O threads
// run them, and the one's cancelling the other while that one completes on another thread
// frees a cancellation handler still in use. Here only the receive waits; the timer's handler
// just sends, which is safe from any thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace corvantis {

// A signal any thread may send (try_send) to the one coroutine that waits for it.
using SignalChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Receives the channel's next message: its code (success for a plain signal), timed_out once
// `deadline` (if any) passed first, operation_aborted when the awaiting coroutine is cancelled
// while it waits; a coroutine cancelled before the wait began throws operation_aborted. `owner`
// keeps the channel alive for the timer's handler, which may run after the wait. The channel
// needs room for one message; a signal sent after the timer's message is dropped, so what it
// reports must also be readable elsewhere (a flag set before the send).
template <class Owner>
boost::asio::awaitable<boost::system::error_code> receive_until(
    std::shared_ptr<Owner> owner, SignalChannel& channel,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  namespace asio = boost::asio;
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await asio::this_coro::executor, *deadline);
    timer->async_wait([owner, &channel](const boost::system::error_code& error) {
      if (!error) channel.try_send(make_error_code(asio::error::timed_out));
    });
  }
  auto [ec] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (timer) timer->cancel();
  co_return ec;
}

}  // namespace corvantis
