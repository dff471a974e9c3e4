#include "logging/store.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantis::logging {

boost::asio::awaitable<void> log_persister(LogReceiver rx, std::shared_ptr<LogStore> store) {
  for (;;) {
    auto entry = co_await rx.async_receive(boost::asio::use_awaitable);
    if (!entry) co_return;
    std::optional<corvantis::Error> failure;
    try {
      co_await store->append(std::move(*entry));
    } catch (...) {
      failure = corvantis::current_exception_as_error();
    }
    if (failure) {
      const auto text = error_text(*failure);
      std::fprintf(stderr, "log persister: failed to append entry: %s\n", text.c_str());
      std::fflush(stderr);
    }
  }
}

void spawn_log_persister(boost::asio::any_io_executor executor, LogReceiver rx,
                         std::shared_ptr<LogStore> store) {
  boost::asio::co_spawn(executor, log_persister(std::move(rx), std::move(store)), boost::asio::detached);
}

}  // namespace corvantis::logging
