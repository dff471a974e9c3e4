// The HTTP router: routes by method and path with ":name" and "*rest" segments, per-route
// layers, whole-application layers and a fallback. A built router is also what in-process
// callers invoke with a constructed request.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// A layer gets the request and the rest of the chain; it may answer itself or call `next`.
// Any state it needs lives in what the std::function captures.
using Layer = std::function<boost::asio::awaitable<Response>(Request, Handler next)>;

// Wraps `inner` so that `layer` runs first.
Handler apply_layer(Layer layer, Handler inner);

// The handlers of one path by method. A GET handler also answers HEAD unless HEAD has its own.
class MethodRouter {
 public:
  MethodRouter& on(Verb method, Handler handler);
  MethodRouter& get(Handler h) { return on(Verb::get, std::move(h)); }
  MethodRouter& post(Handler h) { return on(Verb::post, std::move(h)); }
  MethodRouter& put(Handler h) { return on(Verb::put, std::move(h)); }
  MethodRouter& patch(Handler h) { return on(Verb::patch, std::move(h)); }
  MethodRouter& del(Handler h) { return on(Verb::delete_, std::move(h)); }
  // Answers every method, including ones without a name of their own.
  MethodRouter& any(Handler handler);
  // Wraps every handler added so far. Runs only once the method is known to be served, so a
  // 405 answer never passes through it.
  MethodRouter& layer(Layer layer);

  // The "Allow" header text for this path ("GET,HEAD,PUT").
  std::string allow() const;
  // The handler for a method; none means 405.
  const Handler* find(Verb method, std::string_view method_text) const;
  bool empty() const noexcept { return by_method_.empty() && !any_; }
  void merge(MethodRouter other);

 private:
  // Keyed by method text so that methods Beast has no verb for can be told apart.
  std::map<std::string, Handler, std::less<>> by_method_;
  Handler any_;
};

class Router {
 public:
  Router();

  // Adds a route. Segments: a literal, ":name" (one non-empty segment) or a final "*name"
  // (the rest of the path, at least one character). Adding a pattern twice merges the method
  // routers; the same method twice for one pattern, or a pattern that differs from an
  // existing one only in parameter names, throws corvantis::Error.
  Router& route(std::string_view pattern, MethodRouter methods);
  // The handler for paths that match no route; without one such paths answer 404.
  Router& fallback(Handler handler);
  // Wraps everything the router answers, fallback included; a later layer runs outside an
  // earlier one.
  Router& layer(Layer layer);

  // Runs a request through the layers and routing and returns the full answer; this is both
  // the server's entry and the in-process invocation.
  boost::asio::awaitable<Response> handle(Request request) const;
  // The same as a reusable handler that keeps the router's tables alive.
  Handler handler() const;

  struct Table;  // opaque route table, shared by copies until one of them changes

 private:
  std::shared_ptr<Table> table_;
  std::vector<Layer> layers_;
};

}  // namespace corvantis::http
