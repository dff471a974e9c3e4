// The application as in-process callers (the assistant) reach it: the REST router inside the
// cross-site check and the security headers, without the UI fallback and without a socket.
//
// The handlers that make in-process calls are bound into the very router they call, so the
// router cannot be handed to them when they are built. They hold this handle instead, which
// the application's assembly fills once, before the first request is served; after that it
// only reads and may be used from any number of coroutines at once.
#pragma once

#include <atomic>
#include <memory>

#include "http/router.hpp"

namespace corvantis::http {

class InProcessApp {
 public:
  // Sets the application every later call goes to; done once, after the router is built.
  void bind(Router app);
  bool bound() const noexcept;

  // Runs `request` through the application and returns its answer. The request passes the same
  // checks as one from the network: a body over kBodyLimit is not handed on (the handler
  // answers 413), and no peer address is attached. Before `bind`, answers 503.
  boost::asio::awaitable<Response> handle(Request request) const;

 private:
  // The composed chain of the bound router, built once.
  std::atomic<std::shared_ptr<const Handler>> app_;
};

using InProcessAppHandle = std::shared_ptr<InProcessApp>;

}  // namespace corvantis::http
