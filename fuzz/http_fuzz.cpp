// Raw HTTP requests as the dashboard listener reads them: the head parser with the listener's
// limits, then the whole-application layers (security headers, cross-site check) and the REST
// router over the real route table. Every route's handler is replaced by one that reads what
// a handler reads from outside input: the percent-decoded path parameters as ids, integers and
// text, the query string into typed fields, the session token from the authorization and
// cookie headers, and the body into the route's request type. Nothing may crash, hang or
// answer without a status of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "auth/layers.hpp"
#include "auth/session.hpp"
#include "http/server.hpp"
#include "http/pipeline.hpp"
#include "json/path_params.hpp"
#include "json/query.hpp"
#include "request_bodies.hpp"
#include "web/routes.hpp"

namespace fuzz {
// The kinds of values the API's query strings carry.
struct Query {
  std::optional<std::string> search;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::uint64_t> limit;
  std::optional<bool> enabled;
  std::optional<boost::uuids::uuid> device_id;
  std::optional<corvantis::json::TimePoint> since;
  std::optional<corvantis::json::TimePoint> until;
};
}  // namespace fuzz

template <>
struct corvantis::json::Binding<fuzz::Query> {
  static constexpr std::string_view name = "Query";
  static constexpr auto fields = std::tuple{
      optional("search", &fuzz::Query::search),     optional("sort_by", &fuzz::Query::sort_by),
      optional("sort_dir", &fuzz::Query::sort_dir), optional("page", &fuzz::Query::page),
      optional("per_page", &fuzz::Query::per_page), optional("limit", &fuzz::Query::limit),
      optional("enabled", &fuzz::Query::enabled),   optional("device_id", &fuzz::Query::device_id),
      optional("since", &fuzz::Query::since),       optional("until", &fuzz::Query::until)};
};

namespace {

using namespace corvantis;
namespace bhttp = boost::beast::http;

// The listener's limits on a request head and body.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// (pattern, method) -> body type of the route table.
const std::map<std::pair<std::string, std::string>, std::string>& body_types() {
  static const auto table = [] {
    std::map<std::pair<std::string, std::string>, std::string> m;
    for (const auto& route : web::route_table()) {
      for (const auto& method : route.methods) {
        m[{std::string(route.path), std::string(http::verb_text(method.method))}] = std::string(method.body_type);
      }
    }
    return m;
  }();
  return table;
}

boost::asio::awaitable<http::Response> reading_handler(http::Request request) {
  const auto& params = request.params.items();
  for (auto kind : {json::ParamKind::uuid, json::ParamKind::i64, json::ParamKind::text}) {
    std::vector<json::ParamKind> kinds(params.size(), kind);
    (void)json::read_path_positional(params, kinds);
  }
  for (const auto& [name, value] : params) {
    const std::pair<std::string_view, json::ParamKind> field{name, json::ParamKind::uuid};
    (void)json::read_path_named(params, std::span(&field, 1));
  }
  (void)json::read_query<fuzz::Query>(request.query().value_or(std::string_view{}));
  const auto found = body_types().find({request.matched_pattern, std::string(request.method_text())});
  if (found != body_types().end() && !found->second.empty()) {
    if (auto reader = fuzz::body_reader(found->second)) reader(request);
  }
  co_return http::Response(http::Status::ok);
}

http::Handler bind_reading(const web::AppState&) { return reading_handler; }

// A gate that resolves the request's session token, as the real gates do first, and lets it in.
http::Layer token_gate() {
  return [](http::Request request, http::Handler next) -> boost::asio::awaitable<http::Response> {
    auto token = auth::request_session_token(request);
    if (token) (void)auth::hash_session_token(*token);
    co_return co_await next(std::move(request));
  };
}

const http::Router& app() {
  static const http::Router router = [] {
    static std::vector<web::RouteEntry> table = web::route_table();
    for (auto& route : table) {
      for (auto& method : route.methods) method.bind = &bind_reading;
    }
    web::Gates gates;
    gates.user = token_gate;
    gates.admin = token_gate;
    gates.area = [](Domain) { return token_gate(); };
    return http::assemble_app(web::api_router(table, web::AppState{}, gates), false);
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(http::kBodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    const auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return 0;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  http::Request request;
  request.message = parser.release();
  request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 40000);
  request.message.erase(http::kInternalCallerHeader);

  static boost::asio::io_context io;
  io.restart();
  std::optional<http::Response> answer;
  boost::asio::co_spawn(io, app().handle(std::move(request)), [&](std::exception_ptr e, http::Response r) {
    if (e) std::abort();  // the router answers every request, it never throws
    answer = std::move(r);
  });
  io.run();
  if (!answer) std::abort();
  // CORVANTIS_FUZZ_TRACE=1 prints each answer's status and route, to see that seeds reach handlers.
  static const bool trace = std::getenv("CORVANTIS_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "%d %s\n", static_cast<int>(answer->status()), std::string(answer->body().substr(0, 80)).c_str());
  // The security headers are on every answer.
  if (!answer->header("x-content-type-options")) std::abort();
  return 0;
}
