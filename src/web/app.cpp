#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include "auth/layers.hpp"
#include "core/error.hpp"
#include "http/answers.hpp"
#include "http/in_process.hpp"
#include "http/pipeline.hpp"
#include "web/routes.hpp"

namespace corvantis::web {

namespace {

// Refuses the router: a route it cannot serve through its own layer and handler.
[[noreturn]] void refuse_route(std::string_view path, std::string_view why) {
  throw Error(fmt::format("route {} {}", path, why));
}

// A gate of `gates`, refusing the route when it is not supplied.
template <class Make>
const Make& supplied(const Make& gate, std::string_view path, Gate which) {
  if (!gate) refuse_route(path, fmt::format("needs the {} gate, which is not supplied", as_str(which)));
  return gate;
}

// The layer of a path, or none for Gate::None.
std::optional<http::Layer> gate_layer(const Gates& gates, std::string_view path, const RouteLayer& layer) {
  switch (layer.gate) {
    case Gate::None: return std::nullopt;
    case Gate::User: return supplied(gates.user, path, Gate::User)();
    case Gate::Admin: return supplied(gates.admin, path, Gate::Admin)();
    case Gate::Area: {
      if (!layer.area) refuse_route(path, "has the area gate but no area");
      auto reads = supplied(gates.area, path, Gate::Area)(*layer.area);
      if (!layer.admin_writes) return reads;
      return [reads = std::move(reads), writes = supplied(gates.admin, path, Gate::Admin)()](http::Request request,
                                                                                            http::Handler next) {
        const bool read = request.method() == http::Verb::get || request.method() == http::Verb::head;
        return read ? reads(std::move(request), std::move(next)) : writes(std::move(request), std::move(next));
      };
    }
  }
  refuse_route(path, "has an unknown gate");
}

}  // namespace

std::string_view as_str(Gate gate) noexcept {
  switch (gate) {
    case Gate::None: return "none";
    case Gate::User: return "user";
    case Gate::Admin: return "admin";
    case Gate::Area: return "area";
  }
  return "?";
}

std::string route_table_dump() {
  std::string out;
  for (const auto& route : route_table()) {
    for (const auto& m : route.methods) {
      // A write that needs an administrator on an area route shows as "admin" with its area.
      const bool admin = route.layer.admin_writes && m.method != http::Verb::get;
      out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", route.path, http::verb_text(m.method),
                         admin ? as_str(Gate::Admin) : as_str(route.layer.gate),
                         route.layer.area ? as_str(*route.layer.area) : "-",
                         m.body_type.empty() ? "-" : m.body_type, m.handler);
    }
  }
  return out;
}

Gates process_gates(const AppState& state) {
  Gates gates;
  if (!state.auth) return gates;  // without the auth store every gated route stays closed
  const auth::AuthStoreHandle store = state.auth;
  const auth::JournalRecorder journal = state.journal ? auth::journal_recorder(state.journal) : auth::JournalRecorder{};
  gates.user = [store] { return auth::user_gate(store); };
  gates.admin = [store, journal] { return auth::permission_gate(store, journal); };
  gates.area = [store, journal](Domain area) { return auth::area_permission_gate(store, journal, area); };
  return gates;
}

http::Router api_router(const AppState& state, const Gates& gates) {
  return api_router(route_table(), state, gates);
}

http::Router api_router(std::span<const RouteEntry> table, const AppState& state, const Gates& gates) {
  http::Router router;
  for (const auto& route : table) {
    const auto layer = gate_layer(gates, route.path, route.layer);
    http::MethodRouter methods;
    for (const auto& m : route.methods) {
      http::Handler handler = m.bind(state);
      if (!handler)
        throw Error(fmt::format("route {} {}: its binding {} gives no handler", http::verb_text(m.method), route.path,
                                m.handler));
      methods.on(m.method, std::move(handler));
    }
    if (layer) methods.layer(*layer);
    router.route(route.path, std::move(methods));
  }
  return router;
}

http::Router build_app(AppState state, bool enable_rest, bool enable_webui) {
  if (!state.in_process) state.in_process = std::make_shared<http::InProcessApp>();
  std::optional<http::Router> api;
  if (enable_rest) {
    api.emplace(api_router(state));
    // The same routes and layers as the listener's, without the UI fallback. The table never
    // changes, so one router serves every in-process call.
    state.in_process->bind(http::in_process_app(*api));
  }
  auto app = http::assemble_app(std::move(api), enable_webui);
  // The application keeps the handle (and through it the in-process router) alive.
  app.layer([handle = state.in_process](http::Request request, http::Handler next) { return next(std::move(request)); });
  return app;
}

}  // namespace corvantis::web
