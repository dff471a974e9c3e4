/*
 * Logs, binds and then serves until serving ends; attempt turns a failure into a value, so each
 * step can rethrow it with a context saying which one failed.
 */
#include "http/dashboard.hpp"

#include "core/attempt.hpp"
#include "core/error.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"

#include <fmt/format.h>

namespace corvantis::http {

namespace asio = boost::asio;

asio::awaitable<void> run_dashboard(bootstrap::ServerConfig server, Router app) {
  // Comes before the bind, so this line alone does not show that the address was obtained.
  CORVANTIS_LOG_INFO("corvantis_agent", "dashboard listening", field("addr", server.addr),
                     field("enable_rest", server.enable_rest), field("enable_webui", server.enable_webui));
  auto acceptor = co_await attempt(bind_listener(server.addr));
  if (!acceptor) throw std::move(acceptor.error()).context(fmt::format("binding dashboard address {}", server.addr));
  auto served = co_await attempt(serve(std::move(*acceptor), app.handler()));
  if (!served) throw std::move(served.error()).context("dashboard server");
}

}  // namespace corvantis::http
