// Awaiting an operation whose failure the caller handles as a value:
//
//   auto alert = co_await attempt(store->get_alert(id));
//   if (!alert) co_return failed(alert.error());
//
// g++ 12 refuses co_await inside a catch block, so a coroutine that answers a failure with
// more awaiting (a reply, a log write, a retry) cannot do it where it caught the exception;
// `attempt` catches for it and hands back the operation's value or the failure as an Error.
// Every exception counts, as a catch (...) would: an Error keeps its chain, another
// std::exception becomes its what() text, anything else "unknown error". That includes the
// operation_aborted of a cancelled wait: the caller sees it as a failure and goes on.
//
// Only the awaiting is guarded: a call that throws before it returns its awaitable (a
// function that is not a coroutine, such as a test double) throws past `attempt`, so such
// calls keep the plain try block.
//
// `op` is taken by value and awaited once: the returned awaitable owns it, so it may be
// spawned rather than awaited at once. Like every coroutine, `op` must not refer to
// temporaries of the expression that built it unless that expression awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace corvantis {

template <class T>
boost::asio::awaitable<std::expected<T, Error>> attempt(boost::asio::awaitable<T> op) {
  std::optional<Error> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return std::expected<void, Error>();
    } else {
      T value = co_await std::move(op);
      co_return std::expected<T, Error>(std::in_place, std::move(value));
    }
  } catch (...) {
    failure = current_exception_as_error();
  }
  co_return std::expected<T, Error>(std::unexpect, std::move(*failure));
}

}  // namespace corvantis
