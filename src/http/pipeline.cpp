/*
 * Wraps a router in two layers and decides what answers below "/api/" and on unmatched paths. A
 * request enters the header layer first, then the cross-site check, then the router's dispatch,
 * and the answer travels back the same way. The layer added last is the outermost, so the headers
 * must be added after the check for a 403 to carry them. The fallback and the "/api/" catch-all
 * live in the route table, so both sit behind the check.
 */
#include "http/pipeline.hpp"

#include "http/answers.hpp"
#include "http/embedded.hpp"
#include "http/ui.hpp"

namespace corvantis::http {

namespace asio = boost::asio;

namespace {

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::optional<std::string_view> first(const Fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value());
}

// A refusal returns without calling next, so neither routing nor a handler runs for it.
asio::awaitable<Response> csrf_step(Request request, Handler next) {
  std::string_view path = request.path();
  if (path.size() > 4 && path.starts_with("/api/") && !csrf_allows(request.method(), path, request.message))
    co_return ApiError{Status::forbidden, std::string(kCrossSiteRejected)}.to_response();
  Response r = co_await next(std::move(request));
  co_return r;
}

asio::awaitable<Response> security_headers_step(Request request, Handler next) {
  Response response = co_await next(std::move(request));
  for (const auto& [name, value] : kSecurityHeaders) response.set_header(name, value);
  co_return response;
}

asio::awaitable<Response> api_disabled(Request) { co_return Response(Status::not_found); }

asio::awaitable<Response> api_not_found(Request) {
  co_return ApiError{Status::not_found, std::string(kApiNotFound)}.to_response();
}

}  // namespace

bool origin_matches_host(std::string_view origin, std::string_view host) {
  auto with = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host);
  };
  return with("http://") || with("https://");
}

bool csrf_allows(Verb method, std::string_view path, const Fields& headers) {
  if (method == Verb::options || method == Verb::get || method == Verb::head) return true;
  if (path == "/api/auth/login") return true;
  if (headers.find(beast_http::field::cookie) == headers.end()) return true;
  auto origin = first(headers, "origin");
  if (!origin || !visible_ascii_or_tab(*origin)) return false;
  auto host = first(headers, "host");
  if (!host || !visible_ascii_or_tab(*host)) return false;
  return origin_matches_host(*origin, *host);
}

Layer csrf_guard() {
  return [](Request request, Handler next) { return csrf_step(std::move(request), std::move(next)); };
}

Layer security_headers() {
  return [](Request request, Handler next) { return security_headers_step(std::move(request), std::move(next)); };
}

// layer() returns a reference to the parameter, so std::move is needed for the result to be moved
// out rather than copied; the helpers below do the same.
Router with_csrf_layer(Router router) { return std::move(router.layer(csrf_guard())); }
Router with_security_headers_layer(Router router) { return std::move(router.layer(security_headers())); }
Router with_ui_fallback(Router router) { return std::move(router.fallback(serve_ui_handler())); }
Router with_ui_fallback(Router router, std::span<const EmbeddedAsset> table) {
  return std::move(router.fallback(serve_ui_handler(table)));
}

MethodRouter api_disabled_router() {
  MethodRouter m;
  m.any([](Request r) { return api_disabled(std::move(r)); });
  return m;
}

MethodRouter api_not_found_router() {
  MethodRouter m;
  m.any([](Request r) { return api_not_found(std::move(r)); });
  return m;
}

// Layers that `api` already carries also wrap the catch-all and the fallback added here, since
// layers enclose the whole dispatch. If `api` has a catch-all of another name directly under
// "/api/", route() throws.
Router assemble_app(std::optional<Router> api, bool enable_webui) {
  Router router;
  if (api) {
    router = std::move(*api);
    // A path under "/api/" that no route takes is a mistyped call, never the dashboard's: the
    // page would answer even a DELETE with 200. The API's own routes match first.
    router.route("/api/*rest", api_not_found_router());
  } else {
    router.route("/api/*rest", api_disabled_router());
  }
  if (enable_webui) router = with_ui_fallback(std::move(router));
  return with_security_headers_layer(with_csrf_layer(std::move(router)));
}

Router in_process_app(Router api) { return with_security_headers_layer(with_csrf_layer(std::move(api))); }

}  // namespace corvantis::http
