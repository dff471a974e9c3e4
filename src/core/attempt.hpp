// Awaiting an operation whose failure the caller handles as a value:
//
//   auto alert = co_await attempt([&] { return store->get_alert(id); });
//   if (!alert) co_return failed(alert.error());
//
// g++ 12 refuses co_await inside a catch block, so a coroutine that answers a failure with
// more awaiting (a reply, a log write, a retry) cannot do it where it caught the exception;
// `attempt` catches for it and hands back the operation's value or the failure as an Error.
// Every exception counts, as a catch (...) would: an Error keeps its chain, another
// std::exception becomes its what() text, anything else "unknown error". That includes the
// operation_aborted of a cancelled wait: the caller sees it as a failure and goes on.
//
// Two forms:
// - `attempt(make)` takes a callable that returns the awaitable and calls it inside the
//   guard, so a call that throws before it hands back its awaitable fails the same way: a
//   function object (std::function, a handler, a forwarding wrapper that is not a coroutine,
//   a test double), or an argument expression that can throw (`std::get`, `.at()`). Use it
//   unless the callee is certainly a coroutine. `make` is called once, when the result is
//   awaited; a `[&]` lambda is therefore for awaiting where it is written.
// - `attempt(op)` takes an awaitable already built: only its awaiting is guarded. It suits a
//   call whose callee is a coroutine (a function that is one, or a virtual every
//   implementation and test double of which is one) and whose arguments cannot throw.
//
// Either form owns what it is given and runs it only when awaited, so the result may be
// spawned rather than awaited at once as long as what `make` or `op` refers to outlives it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace corvantis {

namespace attempt_detail {

template <class A>
struct awaited {};
template <class T>
struct awaited<boost::asio::awaitable<T>> {
  using type = T;
};

// A callable with no arguments that returns an awaitable.
template <class F>
concept makes_awaitable = std::invocable<F&> && requires { typename awaited<std::invoke_result_t<F&>>::type; };

}  // namespace attempt_detail

template <attempt_detail::makes_awaitable Make>
auto attempt(Make make)
    -> boost::asio::awaitable<std::expected<typename attempt_detail::awaited<std::invoke_result_t<Make&>>::type, Error>> {
  using T = typename attempt_detail::awaited<std::invoke_result_t<Make&>>::type;
  std::optional<Error> failure;
  try {
    auto op = make();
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

template <class T>
boost::asio::awaitable<std::expected<T, Error>> attempt(boost::asio::awaitable<T> op) {
  return attempt([op = std::move(op)]() mutable { return std::move(op); });
}

}  // namespace corvantis
