// The end of start-up: announce the dashboard, bind its address and serve until serving ends.
#pragma once

#include "bootstrap/config.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvantis::http {

// Logs "dashboard listening" (addr, enable_rest, enable_webui) before binding, binds
// `server.addr` (failure: context "binding dashboard address {addr}") and serves `app` until
// serving ends (failure: context "dashboard server"). Call from the start-up task with the
// application from assemble_app.
boost::asio::awaitable<void> run_dashboard(bootstrap::ServerConfig server, Router app);

}  // namespace corvantis::http
