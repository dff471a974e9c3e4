// The HTTP/1.1 listener: binds an address, accepts connections and runs every request of a
// connection (keep-alive) through one handler, with the client's socket address attached.
#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

namespace corvantis::http {

// The header of the assistant's in-process calls; a network request never carries it, so a
// person's action cannot pass for the assistant's.
inline constexpr std::string_view kInternalCallerHeader = "X-Corvantis-Internal-Caller";

struct ServeOptions {
  // How long a client may take to send a request's header and body or to take an answer, and
  // how long an idle keep-alive connection is kept.
  std::chrono::seconds read_timeout{60};
};

// Resolves `addr` ("host:port", "[v6]:port") to all its socket addresses and listens on the
// first that binds. Throws corvantis::Error with the last bind error, or
// "could not resolve to any address" when there was none.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener(std::string_view addr);

// Accepts connections until the acceptor is closed; each connection runs on its own strand.
// Transient accept failures (out of descriptors) pause accepting for a second. Returns
// normally when the acceptor is closed; throws when accepting fails for good.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                                   ServeOptions options = {});

}  // namespace corvantis::http
