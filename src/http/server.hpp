// The HTTP/1.1 listener: binds an address, accepts connections and runs every request of a
// connection (keep-alive) through one handler, with the client's socket address attached.
#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvantis::http {

// The header of the assistant's in-process calls; a network request never carries it, so a
// person's action cannot pass for the assistant's.
inline constexpr std::string_view kInternalCallerHeader = "X-Corvantis-Internal-Caller";

// The connection cap of the dashboard: far above what operators and the assistant open, low
// enough that a flood of connections cannot take every descriptor of the process.
inline constexpr std::size_t kDefaultMaxConnections = 4096;

// The share of one client address: far above what a browser or a script opens, far below the
// cap, so that one host holding open connections cannot lock every other client out.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 256;

struct ServeOptions {
  // Open connections at most; one more is answered 503 and closed, and the open ones go on.
  std::size_t max_connections = kDefaultMaxConnections;
  // Open connections of one client address at most, counted by the connection's own peer
  // address (never a forwarded header: a proxy in front counts as one client). One more is
  // closed at accept without a word; the address's open connections and other clients go on.
  std::size_t max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  // From accept to the end of the first request's header: a connection that never sends its
  // first request gives its place back soon. Later requests of a keep-alive connection wait
  // under the idle and header limits instead.
  std::chrono::milliseconds first_request_timeout{std::chrono::seconds(10)};
  // How long a keep-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // From the first byte of a request to the end of its header: a client that trickles its
  // header cannot hold a connection for longer.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // The whole body, once the header is in.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // How long a client may take to take an answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
};

// Resolves `addr` ("host:port", "[v6]:port") to all its socket addresses and listens on the
// first that binds. Throws corvantis::Error with the last bind error, or
// "could not resolve to any address" when there was none.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener(std::string addr);

// Accepts connections until the acceptor is closed; each connection runs on its own strand.
// Every wake-up of the listener accepts all connections that are waiting, so new clients get
// in promptly even while thousands of busy connections keep the runtime's queue full.
// Transient accept failures (out of descriptors) pause accepting for a second. Returns
// normally when the acceptor is closed; throws when accepting fails for good.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                                   ServeOptions options = {});

}  // namespace corvantis::http
