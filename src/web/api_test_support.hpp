// Test helper for the REST handlers: the process's route table over an application state of
// the test's choosing, behind gates that admit every request, so a test sees each answer as
// the handler made it, journal details included. Only test binaries include this header.
#pragma once

#include <boost/asio/io_context.hpp>

#include <string>

#include "db/test_support.hpp"
#include "http/router.hpp"
#include "web/routes.hpp"

namespace corvantis::web::testing {

inline Gates open_gates() {
  auto pass = [] {
    return [](http::Request r, http::Handler next) -> boost::asio::awaitable<http::Response> {
      co_return co_await next(std::move(r));
    };
  };
  Gates gates;
  gates.user = pass;
  gates.admin = pass;
  gates.area = [pass](Domain) { return pass(); };
  return gates;
}

// One request through `router`, run to completion on `io`; a body is sent as JSON.
inline http::Response call(boost::asio::io_context& io, const http::Router& router, http::Verb method,
                           const std::string& target, const std::string& body = {},
                           const std::string& content_type = "application/json") {
  http::Request request(method, target);
  if (!body.empty()) {
    request.message.set("content-type", content_type);
    request.message.body() = body;
  }
  return db::testing::run(io, [&]() -> boost::asio::awaitable<http::Response> {
    co_return co_await router.handle(std::move(request));
  });
}

// The journal details of an answer as compact JSON text; "-" when it carries none.
inline std::string details_text(const http::Response& answer) {
  if (!answer.journal() || !answer.journal()->details) return "-";
  return json::write(*answer.journal()->details);
}
inline std::string object_text(const http::Response& answer) {
  if (!answer.journal() || !answer.journal()->object) return "-";
  return *answer.journal()->object;
}

}  // namespace corvantis::web::testing
