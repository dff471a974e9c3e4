#include "http/dashboard.hpp"

#include "core/error.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>

namespace corvantis::http {

namespace asio = boost::asio;

asio::awaitable<void> run_dashboard(bootstrap::ServerConfig server, Router app) {
  CORVANTIS_LOG_INFO("corvantis_agent", "dashboard listening", field("addr", server.addr),
                     field("enable_rest", server.enable_rest), field("enable_webui", server.enable_webui));
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<Error> failure;
  try {
    acceptor.emplace(co_await bind_listener(server.addr));
  } catch (...) {
    failure = current_exception_as_error().context(fmt::format("binding dashboard address {}", server.addr));
  }
  if (failure) throw *failure;
  try {
    co_await serve(std::move(*acceptor), app.handler());
  } catch (...) {
    failure = current_exception_as_error().context("dashboard server");
  }
  if (failure) throw *failure;
}

}  // namespace corvantis::http
