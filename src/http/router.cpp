/*
 * Keeps routes in a tree of path segments and turns a router into one handler. Registration splits
 * a pattern into segments, walks or creates nodes and stores an index into the list of routes. A
 * request passes through the layers, then dispatch finds the route, picks the handler by method,
 * decodes the parameters and awaits it. Copies of a router share one table until one of them
 * changes it, and handlers already handed out hold on to the table they were built with.
 */
#include "http/router.hpp"

#include "core/error.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <fmt/format.h>

namespace corvantis::http {

namespace asio = boost::asio;

// The returned handler owns both parts, so it can outlive the router it came from. Whether and
// when `inner` runs is up to the layer.
Handler apply_layer(Layer layer, Handler inner) {
  return [layer = std::move(layer), inner = std::move(inner)](Request request) {
    return layer(std::move(request), inner);
  };
}

// ---- MethodRouter ------------------------------------------------------------------------

MethodRouter& MethodRouter::on(Verb method, Handler handler) {
  std::string key(verb_text(method));
  if (!by_method_.emplace(key, std::move(handler)).second)
    throw Error(fmt::format("method {} is routed twice for one path", key));
  return *this;
}

// A second call replaces the earlier handler without an error, unlike on() and merge(), which
// throw on a duplicate.
MethodRouter& MethodRouter::any(Handler handler) {
  any_ = std::move(handler);
  return *this;
}

// Wraps just the handlers present now; methods added afterwards stay outside this layer.
MethodRouter& MethodRouter::layer(Layer layer) {
  for (auto& [_, h] : by_method_) h = apply_layer(layer, std::move(h));
  // Wrapping an empty handler would give one that tests as set, and find() would then return it
  // instead of reporting a wrong method.
  if (any_) any_ = apply_layer(layer, std::move(any_));
  return *this;
}

// Lists the methods in a fixed order, then any others: a path with PUT and GET gives
// "GET,HEAD,PUT". HEAD is listed with GET because find() serves it from there.
std::string MethodRouter::allow() const {
  static constexpr std::array<std::string_view, 7> kOrder{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::vector<std::string_view> methods;
  for (auto m : kOrder) {
    bool served = by_method_.contains(m) || (m == "HEAD" && by_method_.contains("GET"));
    if (served) methods.push_back(m);
  }
  for (const auto& [m, _] : by_method_)
    if (std::find(kOrder.begin(), kOrder.end(), m) == kOrder.end()) methods.push_back(m);
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ',';
    out += m;
  }
  return out;
}

// Tries the exact method, then GET for a HEAD request, then the handler for any method. The
// pointer refers into this object and holds only while it is neither changed nor destroyed.
const Handler* MethodRouter::find(Verb method, std::string_view method_text) const {
  std::string_view key = method == Verb::unknown ? method_text : verb_text(method);
  if (auto it = by_method_.find(key); it != by_method_.end()) return &it->second;
  if (method == Verb::head)
    if (auto it = by_method_.find(std::string_view("GET")); it != by_method_.end()) return &it->second;
  if (any_) return &any_;
  return nullptr;
}

// Joins two registrations of the same pattern, so GET and POST may be added by separate route()
// calls, as long as they do not overlap.
void MethodRouter::merge(MethodRouter other) {
  for (auto& [m, h] : other.by_method_)
    if (!by_method_.emplace(m, std::move(h)).second) throw Error(fmt::format("method {} is routed twice for one path", m));
  if (other.any_) {
    if (any_) throw Error("a path has two handlers for any method");
    any_ = std::move(other.any_);
  }
}

// ---- Route table -------------------------------------------------------------------------

namespace {

// Splits the text after the leading "/" on "/": "/" gives one empty segment, "/a/" gives
// "a" and "". Offsets are kept so that a catch-all can take the raw rest of the path.
struct Segment {
  std::string_view text;
  std::size_t offset;
};

std::vector<Segment> split_path(std::string_view path) {
  std::vector<Segment> out;
  // Starts behind the leading "/", so callers must make sure it is there; on an empty path
  // substr(1) would throw.
  std::size_t pos = 1;
  while (true) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back({path.substr(pos), pos});
      break;
    }
    out.push_back({path.substr(pos, slash - pos), pos});
    pos = slash + 1;
  }
  return out;
}

}  // namespace

// The tree nodes refer to `routes` by index, so the numbers stay valid when the vector grows and
// when the table is copied.
struct Router::Table {
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // the pattern's own segments, for parameter names
    MethodRouter methods;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::optional<std::size_t> route;       // a route ending exactly here
    std::optional<std::size_t> catch_all;   // a "*rest" route starting here

    Node() = default;
    // Written out because unique_ptr children cannot be copied; the whole subtree is cloned so
    // that the two tables share no node.
    Node(const Node& other) : route(other.route), catch_all(other.catch_all) {
      for (const auto& [k, v] : other.statics) statics.emplace(k, std::make_unique<Node>(*v));
      if (other.param) param = std::make_unique<Node>(*other.param);
    }
  };

  Node root;
  std::vector<Route> routes;
  Handler fallback;

  // Tries static text, then a parameter, then a catch-all, and backs up when a choice leads
  // nowhere. With "/a/b/c" and "/a/:x/d", the path "/a/b/d" first enters "b", finds no "d" there,
  // and then matches through ":x".
  std::optional<std::size_t> match(const Node& node, const std::vector<Segment>& segs, std::size_t i,
                                   std::string_view path) const {
    if (i == segs.size()) return node.route;
    if (auto it = node.statics.find(segs[i].text); it != node.statics.end())
      if (auto r = match(*it->second, segs, i + 1, path)) return r;
    // A parameter does not take an empty segment, so "/a/" does not match "/a/:x".
    if (node.param && !segs[i].text.empty())
      if (auto r = match(*node.param, segs, i + 1, path)) return r;
    if (node.catch_all && segs[i].offset < path.size()) return node.catch_all;
    return std::nullopt;
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}

// Adds a pattern, or more methods to one already present. Patterns of the same shape but with
// different names conflict if they end on the same node, as "/a/:id" and "/a/:name" do; "/a/:id/x"
// and "/a/:name/y" may coexist, since each route keeps its own names.
Router& Router::route(std::string_view pattern, MethodRouter methods) {
  if (pattern.empty() || pattern.front() != '/') throw Error(fmt::format("route pattern '{}' must start with '/'", pattern));
  // Copy on write: a copy of this router made earlier keeps its own table.
  if (table_.use_count() > 1) table_ = std::make_shared<Table>(*table_);
  auto segs = split_path(pattern);
  Table::Node* node = &table_->root;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i].text;
    names.emplace_back(s);
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size()) throw Error(fmt::format("route pattern '{}': a catch-all must be the last segment", pattern));
      if (s.size() < 2) throw Error(fmt::format("route pattern '{}': the catch-all needs a name", pattern));
      if (node->catch_all) {
        auto& existing = table_->routes[*node->catch_all];
        if (existing.pattern != pattern) throw Error(fmt::format("route pattern '{}' conflicts with '{}'", pattern, existing.pattern));
        existing.methods.merge(std::move(methods));
      } else {
        node->catch_all = table_->routes.size();
        table_->routes.push_back({std::string(pattern), std::move(names), std::move(methods)});
      }
      return *this;
    }
    if (!s.empty() && s.front() == ':') {
      if (s.size() < 2) throw Error(fmt::format("route pattern '{}': a parameter needs a name", pattern));
      if (!node->param) node->param = std::make_unique<Table::Node>();
      node = node->param.get();
    } else {
      auto it = node->statics.find(s);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(s), std::make_unique<Table::Node>()).first;
      node = it->second.get();
    }
  }
  if (node->route) {
    auto& existing = table_->routes[*node->route];
    if (existing.pattern != pattern) throw Error(fmt::format("route pattern '{}' conflicts with '{}'", pattern, existing.pattern));
    existing.methods.merge(std::move(methods));
  } else {
    node->route = table_->routes.size();
    table_->routes.push_back({std::string(pattern), std::move(names), std::move(methods)});
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  // Handlers from handler() also count as users of the table, so a change after one was handed out
  // goes into a new copy.
  if (table_.use_count() > 1) table_ = std::make_shared<Table>(*table_);
  table_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

namespace {

asio::awaitable<Response> dispatch(std::shared_ptr<const Router::Table> table, Request request);

}  // namespace

Handler Router::handler() const {
  std::shared_ptr<const Table> table = table_;
  Handler h = [table](Request request) { return dispatch(table, std::move(request)); };
  // Each layer encloses those before it, so the one added last sees the request first and the
  // answer last.
  for (const auto& l : layers_) h = apply_layer(l, std::move(h));
  return h;
}

asio::awaitable<Response> Router::handle(Request request) const {
  // The composed handler lives in this frame for the whole call.
  Handler h = handler();
  Response r = co_await h(std::move(request));
  co_return r;
}

namespace {

// Takes the table by value to keep it alive in the coroutine frame: the route and handler pointers
// below refer into it across the co_await.
asio::awaitable<Response> dispatch(std::shared_ptr<const Router::Table> table, Request request) {
  std::string_view path = request.path();
  std::optional<std::size_t> found;
  std::vector<Segment> segs;
  if (!path.empty() && path.front() == '/') {
    segs = split_path(path);
    found = table->match(table->root, segs, 0, path);
  }
  // Reached only when no pattern fits the path. A path that fits with the wrong method gets 405
  // below, and neither the fallback nor a wider catch-all is tried.
  if (!found) {
    if (table->fallback) {
      Response r = co_await table->fallback(std::move(request));
      co_return r;
    }
    co_return Response(Status::not_found);
  }
  const auto& route = table->routes[*found];
  const Handler* h = route.methods.find(request.method(), request.method_text());
  if (!h) {
    Response r(Status::method_not_allowed);
    r.set_header("Allow", route.methods.allow());
    co_return r;
  }
  request.matched_pattern = route.pattern;
  request.params = PathParams();
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& s = route.segments[i];
    if (!s.starts_with(':') && !s.starts_with('*')) continue;
    std::string value = text::percent_decode(s.starts_with('*') ? path.substr(segs[i].offset) : segs[i].text);
    // Handlers take parameters as text; bytes that are not UTF-8 cannot be one. The refusal is
    // the path reader's own, so it reads the same whichever route and reader meets it.
    if (!text::is_valid_utf8(value))
      co_return Response(Status::bad_request, "text/plain; charset=utf-8",
                         fmt::format("Invalid URL: Invalid UTF-8 in `{}`", s.substr(1)));
    request.params.add(s.substr(1), std::move(value));
    if (s.starts_with('*')) break;
  }
  Response r = co_await (*h)(std::move(request));
  co_return r;
}

}  // namespace

}  // namespace corvantis::http
