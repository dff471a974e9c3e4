#include "http/router.hpp"

#include "core/error.hpp"
#include "http/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace corvantis::http {
namespace router_test {

namespace asio = boost::asio;
using test::call;

// Answers "<tag> <pattern> name=value ..." so a test sees which route ran and what it got.
Handler echo(std::string tag) {
  return [tag](Request r) -> asio::awaitable<Response> {
    std::string out = tag + " " + r.matched_pattern;
    for (const auto& [k, v] : r.params.items()) out += " " + k + "=" + v;
    co_return Response(Status::ok, "text/plain", out);
  };
}

Router sample_router() {
  Router r;
  r.route("/", MethodRouter().get(echo("root")));
  r.route("/api/devices", MethodRouter().get(echo("list")).post(echo("create")));
  r.route("/api/devices/:id", MethodRouter().get(echo("device")).del(echo("delete")));
  r.route("/api/devices/enabled", MethodRouter().put(echo("bulk")));
  r.route("/api/devices/:id/actions/:action", MethodRouter().post(echo("action")));
  r.route("/api/topology/rules/:id", MethodRouter().get(echo("rule")));
  r.route("/api/topology/rules/:name/edges", MethodRouter().get(echo("edges")));
  r.route("/files/*rest", MethodRouter().get(echo("files")));
  return r;
}

struct Case {
  Verb method;
  std::string target;
  unsigned status;
  std::string body;   // expected body, or the Allow header for 405
};

TEST(Router, RoutesByMethodAndPath) {
  Router router = sample_router();
  router.fallback(echo("fallback"));
  const Case cases[] = {
      {Verb::get, "/", 200, "root /"},
      {Verb::get, "/?x=1", 200, "root /"},
      {Verb::get, "/api/devices", 200, "list /api/devices"},
      {Verb::post, "/api/devices", 200, "create /api/devices"},
      // Exact match only: no trailing-slash redirect, no case folding.
      {Verb::get, "/api/devices/", 200, "fallback "},
      {Verb::get, "/API/devices", 200, "fallback "},
      // A static segment wins over a parameter, also when the method does not fit.
      {Verb::put, "/api/devices/enabled", 200, "bulk /api/devices/enabled"},
      {Verb::get, "/api/devices/enabled", 405, "PUT"},
      {Verb::get, "/api/devices/d1", 200, "device /api/devices/:id id=d1"},
      // A literal that only begins a longer path does not hide the parameter route.
      {Verb::post, "/api/devices/enabled/actions/test", 200,
       "action /api/devices/:id/actions/:action id=enabled action=test"},
      // Parameters are percent-decoded; the route is chosen on the raw path.
      {Verb::get, "/api/devices/a%20b%2Fc", 200, "device /api/devices/:id id=a b/c"},
      {Verb::get, "/api/devices/100%", 200, "device /api/devices/:id id=100%"},
      // Parameter names may differ at one position across routes.
      {Verb::get, "/api/topology/rules/r1", 200, "rule /api/topology/rules/:id id=r1"},
      {Verb::get, "/api/topology/rules/r1/edges", 200, "edges /api/topology/rules/:name/edges name=r1"},
      // A parameter needs a non-empty segment.
      {Verb::get, "/api/topology/rules//edges", 200, "fallback "},
      // The catch-all takes the rest, at least one character.
      {Verb::get, "/files/a/b%41", 200, "files /files/*rest rest=a/bA"},
      {Verb::get, "/files/x", 200, "files /files/*rest rest=x"},
      {Verb::get, "/files/", 200, "fallback "},
      {Verb::get, "/files", 200, "fallback "},
      // HEAD runs the GET handler; wrong methods answer 405 with what the path serves.
      {Verb::head, "/api/devices", 200, "list /api/devices"},
      {Verb::patch, "/api/devices", 405, "GET,HEAD,POST"},
      {Verb::put, "/api/devices/d1", 405, "GET,HEAD,DELETE"},
      // An absolute-form target routes by its path.
      {Verb::get, "http://mon.example:8080/api/devices/d1?x=1", 200, "device /api/devices/:id id=d1"},
      {Verb::get, "HTTP://mon.example", 200, "root /"},
      {Verb::get, "http://mon.example?x=/api/devices", 200, "root /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(verb_text(c.method)) + " " + c.target);
    Response r = call(router, c.method, c.target);
    EXPECT_EQ(static_cast<unsigned>(r.status()), c.status);
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow").value_or("<none>"), c.body);
      EXPECT_EQ(r.body(), "");
    } else {
      EXPECT_EQ(r.body(), c.body);
    }
  }
}

TEST(Router, WithoutFallbackUnknownPathsAnswer404Empty) {
  Router router = sample_router();
  for (auto target : {"/nope", "/api/devices/", "/files/"}) {
    Response r = call(router, Verb::get, target);
    EXPECT_EQ(r.status(), Status::not_found) << target;
    EXPECT_EQ(r.body(), "");
  }
}

TEST(Router, InvalidUtf8ParameterIsRefused) {
  Router router = sample_router();
  Response r = call(router, Verb::get, "/api/devices/%FF");
  EXPECT_EQ(r.status(), Status::bad_request);
}

TEST(Router, UnknownMethodsGet405OrTheAnyHandler) {
  Router router = sample_router();
  router.route("/any", MethodRouter().any(echo("any")));
  Request weird;
  weird.message.method_string("FROB");
  weird.message.target("/api/devices");
  Response r = test::run(router.handle(std::move(weird)));
  EXPECT_EQ(r.status(), Status::method_not_allowed);

  Request weird_any;
  weird_any.message.method_string("FROB");
  weird_any.message.target("/any");
  EXPECT_EQ(test::run(router.handle(std::move(weird_any))).body(), "any /any");
}

TEST(Router, RouteLayerSeesPatternKeepsStateAndIsSkippedFor405) {
  auto seen = std::make_shared<std::vector<std::string>>();
  Layer record = [seen](Request r, Handler next) -> asio::awaitable<Response> {
    seen->push_back(r.matched_pattern + " " + std::string(r.params.get("id").value_or("-")));
    Response res = co_await next(std::move(r));
    res.set_header("X-Layer", "ran");
    co_return res;
  };
  Router router;
  router.route("/api/users/:id", MethodRouter().get(echo("user")).put(echo("put")).layer(record));

  Response ok = call(router, Verb::get, "/api/users/u%201");
  EXPECT_EQ(ok.header("X-Layer").value_or(""), "ran");
  Response head = call(router, Verb::head, "/api/users/u2");
  EXPECT_EQ(head.header("X-Layer").value_or(""), "ran");
  Response refused = call(router, Verb::patch, "/api/users/u3");
  EXPECT_EQ(refused.status(), Status::method_not_allowed);
  EXPECT_FALSE(refused.header("X-Layer"));
  EXPECT_THAT(*seen, ::testing::ElementsAre("/api/users/:id u 1", "/api/users/:id u2"));
}

TEST(Router, ApplicationLayersWrapRoutesAndFallbackLaterOutside) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto named = [order](std::string name) -> Layer {
    return [order, name](Request r, Handler next) -> asio::awaitable<Response> {
      order->push_back(name + ">");
      Response res = co_await next(std::move(r));
      order->push_back("<" + name);
      co_return res;
    };
  };
  Router router = sample_router();
  router.fallback(echo("fallback")).layer(named("inner")).layer(named("outer"));
  call(router, Verb::get, "/api/devices");
  call(router, Verb::get, "/nowhere");
  call(router, Verb::get, "/api/devices/enabled");  // 405 still passes the application layers
  EXPECT_THAT(*order, ::testing::ElementsAre("outer>", "inner>", "<inner", "<outer", "outer>", "inner>", "<inner",
                                             "<outer", "outer>", "inner>", "<inner", "<outer"));
}

TEST(Router, CopiesAreIndependentAndConflictsAreRefused) {
  Router base = sample_router();
  Router extended = base;
  extended.route("/extra", MethodRouter().get(echo("extra")));
  EXPECT_EQ(call(extended, Verb::get, "/extra").status(), Status::ok);
  EXPECT_EQ(call(base, Verb::get, "/extra").status(), Status::not_found);

  // The same pattern merges methods; a method twice, or a clash of parameter names at the
  // very end of two routes, is a programming error.
  base.route("/api/devices", MethodRouter().put(echo("replace")));
  EXPECT_EQ(call(base, Verb::put, "/api/devices").body(), "replace /api/devices");
  EXPECT_THROW(base.route("/api/devices", MethodRouter().get(echo("again"))), Error);
  EXPECT_THROW(base.route("/api/devices/:other", MethodRouter().post(echo("x"))), Error);
  EXPECT_THROW(base.route("/files/*all", MethodRouter().post(echo("x"))), Error);
  EXPECT_THROW(base.route("/bad/*rest/more", MethodRouter().get(echo("x"))), Error);
  EXPECT_THROW(base.route("relative", MethodRouter().get(echo("x"))), Error);
}

}  // namespace router_test
}  // namespace corvantis::http
