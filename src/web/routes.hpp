// The REST route table: every path of the API with its methods, the handler of each method,
// the body type the handler reads, and the layer that admits a request to the path. It is the
// one place where handlers are bound to the shared state. Every method has its binding: a row
// written without one does not compile (core/required_fn.hpp), and a router whose binding gives
// no handler, or whose layer is not supplied, is refused when it is built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/required_fn.hpp"
#include "core/types.hpp"
#include "http/router.hpp"
#include "web/app_state.hpp"

namespace corvantis::web {

// Who a path admits.
enum class Gate : std::uint8_t {
  None,   // everyone; the handler does its own checks (the sign-in routes)
  User,   // any signed-in user who need not change the password
  Admin,  // a signed-in administrator; successful writes are journalled
  Area,   // a signed-in user with read (GET, HEAD) or write access to the path's area;
          // successful writes are journalled
};
std::string_view as_str(Gate gate) noexcept;

struct RouteLayer {
  Gate gate = Gate::None;
  std::optional<Domain> area;  // for Gate::Area only
  // Gate::Area only: reads keep the area's read access, but every other method goes through the
  // administrator gate instead (its writes journalled under the area). For routes whose writes
  // can hand out more than the area itself: the storage section decides where users and roles
  // live, so whoever may re-route it may make themselves administrator.
  bool admin_writes = false;
};

// Binds a handler with the handles it needs from the state.
using BindHandler = http::Handler (*)(const AppState&);
// A row's binding: required, and checked where the row is written.
using Binding = RequiredFn<BindHandler>;

struct MethodEntry {
  http::Verb method = http::Verb::get;
  std::string_view handler;    // the handler's name
  std::string_view body_type;  // the JSON body type the handler reads; empty for none
  Binding bind;
};

struct RouteEntry {
  std::string_view path;
  RouteLayer layer;
  std::vector<MethodEntry> methods;
};

// Every route, in table order.
const std::vector<RouteEntry>& route_table();

// One line per method handler, in table order: path, method, layer, area, body type and
// handler name, separated by tabs ("-" for none). A GET also answers HEAD and is listed once.
std::string route_table_dump();

// How each layer is applied. The sign-in subsystem supplies these; a handler is reachable only
// through its layer, so a router over routes whose gate is not supplied is refused.
struct Gates {
  std::function<http::Layer()> user;
  std::function<http::Layer()> admin;
  std::function<http::Layer(Domain)> area;
};

// The gates of the running process; none without the auth store.
Gates process_gates(const AppState& state);

// The complete REST router: every route of the table with its layer and its handlers bound to
// `state`. A path's layer wraps only its own methods, so a method the path lacks answers 405
// without passing through it. Throws an Error naming the route when its gate is not among
// `gates` or its binding gives no handler: a process that cannot serve a route does not start.
http::Router api_router(const AppState& state, const Gates& gates);
// The same over another table (tests).
http::Router api_router(std::span<const RouteEntry> table, const AppState& state, const Gates& gates);
inline http::Router api_router(const AppState& state) { return api_router(state, process_gates(state)); }

// The listener's application: the REST router when `enable_rest` (otherwise every "/api/..."
// path answers 404), the web UI for every other path when `enable_webui`, inside the
// cross-site check and the security headers. Throws as api_router does.
http::Router build_app(AppState state, bool enable_rest, bool enable_webui);

}  // namespace corvantis::web
