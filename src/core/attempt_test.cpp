// attempt: an awaited operation's value or its failure as a value, whatever was thrown.
#include "core/attempt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvantis {
namespace attempt_test {

namespace asio = boost::asio;

// Runs `task` to its end on a context of its own; a failure escaping it fails the test.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    ASSERT_FALSE(e) << "the helper let an exception through";
    out.emplace(std::move(value));
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

asio::awaitable<int> answer(int v) {
  co_await asio::post(asio::use_awaitable);
  co_return v;
}

TEST(Attempt, AValueComesBackAsItIsEvenWhenEmptyOrMoveOnly) {
  EXPECT_EQ(run(attempt(answer(7))).value(), 7);

  auto owned = run(attempt([]() -> asio::awaitable<std::unique_ptr<int>> {
    co_await asio::post(asio::use_awaitable);
    co_return std::make_unique<int>(3);
  }()));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(**owned, 3);

  // An empty optional is the operation's answer ("not found"), not a failure.
  auto none = run(attempt([]() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  int ran = 0;
  auto done = run(attempt([](int& r) -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    ++r;
  }(ran)));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(ran, 1);
}

// Whatever the operation throws becomes the Error a catch-all would have made, and the
// caller can await again right after it (which it could not inside a catch block).
TEST(Attempt, EveryExceptionBecomesAnErrorTheCallerAwaitsPast) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"error with causes", [] { throw Error("connection refused").context("reading devices"); },
       {"reading devices", "connection refused"}},
      {"standard exception", [] { throw std::runtime_error("database is locked"); }, {"database is locked"}},
      {"anything else", [] { throw 42; }, {"unknown error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valued = [](std::function<void()> fail) -> asio::awaitable<int> {
      co_await asio::post(asio::use_awaitable);
      fail();
      co_return 1;
    };
    auto plain = [](std::function<void()> fail) -> asio::awaitable<void> {
      co_await asio::post(asio::use_awaitable);
      fail();
    };
    const auto outcome = run([](auto value_op, auto void_op) -> asio::awaitable<std::vector<std::vector<std::string>>> {
      std::vector<std::vector<std::string>> seen;
      auto v = co_await attempt(std::move(value_op));
      if (!v) seen.push_back(v.error().chain());
      auto p = co_await attempt(std::move(void_op));
      if (!p) seen.push_back(p.error().chain());
      // Still running: the failure is an ordinary value here.
      const int after = co_await answer(5);
      seen.push_back({std::to_string(after)});
      co_return seen;
    }(valued(c.fail), plain(c.fail)));
    EXPECT_EQ(outcome, (std::vector<std::vector<std::string>>{c.chain, c.chain, {"5"}}));
  }
}

// The callable form calls the operation inside the guard: a call that throws before it hands
// back its awaitable (a function that is not a coroutine, an empty std::function, an argument
// that cannot be computed) is a failure like one thrown while awaiting, and the value form
// would have let each of them through.
TEST(Attempt, TheCallableFormAlsoGuardsTheCallThatBuildsTheOperation) {
  const std::function<asio::awaitable<int>(int)> empty;
  const std::vector<int> none;
  std::string out_of_range;
  try {
    static_cast<void>(none.at(2));
  } catch (const std::out_of_range& e) {
    out_of_range = e.what();
  }
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>()> make;
    std::string outcome;  // the value as text, or the failure's message
  };
  const std::vector<Case> cases = {
      {"refuses before its awaitable", []() -> asio::awaitable<int> { throw Error("journal is gone"); },
       "journal is gone"},
      {"empty function object", [&] { return empty(1); }, std::bad_function_call().what()},
      {"argument out of range", [&] { return answer(none.at(2)); }, out_of_range},
      {"a coroutine that answers", [] { return answer(7); }, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run([](const Case& c) -> asio::awaitable<std::string> {
      auto got = co_await attempt([&] { return c.make(); });
      co_return got ? std::to_string(*got) : got.error().message();
    }(c));
    EXPECT_EQ(outcome, c.outcome);
  }

  // The callable runs once, and only when the result is awaited.
  int calls = 0;
  auto later = attempt([&calls] {
    ++calls;
    return answer(3);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run(std::move(later)).value(), 3);
  EXPECT_EQ(calls, 1);
}

// A cancelled wait ends in operation_aborted; like a catch-all, the helper hands it back as a
// failure and the caller goes on to its end instead of unwinding.
TEST(Attempt, ACancelledWaitIsAFailureNotAnEscape) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Error> failure;
  bool finished = false;
  std::exception_ptr escaped;
  asio::co_spawn(
      io,
      [](std::optional<Error>& f, bool& done) -> asio::awaitable<void> {
        auto slept = co_await attempt([]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
        }());
        if (!slept) f = slept.error();
        done = true;
      }(failure, finished),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { escaped = e; }));
  io.poll();
  ASSERT_FALSE(finished);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_FALSE(escaped);
  EXPECT_TRUE(finished);
  ASSERT_TRUE(failure.has_value());
  const auto aborted = make_error_code(asio::error::operation_aborted).message();
  EXPECT_TRUE(failure->chain_contains(aborted)) << failure->message();
}

// The helper owns the operation it is given: built in one place and awaited later, after
// everything of the building expression is gone.
TEST(Attempt, OwnsTheOperationUntilItIsAwaited) {
  const std::string text = "longer than any short-string buffer";
  auto later = [&text] {
    return attempt([](std::string copy) -> asio::awaitable<std::size_t> {
      co_await asio::post(asio::use_awaitable);
      co_return copy.size();
    }(std::string(text)));
  }();
  EXPECT_EQ(run(std::move(later)).value(), text.size());
}

}  // namespace attempt_test
}  // namespace corvantis
