/*
 * Drains the log channel into the store from one detached coroutine, which awaits each append
 * before it receives the next entry, so entries reach the store in channel order.
 */
#include "logging/store.hpp"
#include "core/attempt.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantis::logging {

boost::asio::awaitable<void> log_persister(LogReceiver rx, std::shared_ptr<LogStore> store) {
  for (;;) {
    auto entry = co_await rx.async_receive(boost::asio::use_awaitable);
    if (!entry) co_return;
    // `attempt` hands a failure back as a value, so the loop carries on with the next entry.
    const auto appended = co_await corvantis::attempt(store->append(std::move(*entry)));
    if (!appended) {
      const auto text = error_text(appended.error());
      std::fprintf(stderr, "log persister: failed to append entry: %s\n", text.c_str());
      std::fflush(stderr);
    }
  }
}

void spawn_log_persister(boost::asio::any_io_executor executor, LogReceiver rx,
                         std::shared_ptr<LogStore> store) {
  // The coroutine takes both arguments by value, so its frame owns the receiver and a share of the
  // store after this function returns.
  boost::asio::co_spawn(executor, log_persister(std::move(rx), std::move(store)), boost::asio::detached);
}

}  // namespace corvantis::logging
