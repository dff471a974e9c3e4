// The in-process entry: the bound application answers, and the network's body limit holds for
// in-process requests too, while the assistant's header is kept.
#include "http/in_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/answers.hpp"
#include "http/test_support.hpp"

namespace corvantis::http {
namespace in_process_test {

Response call(const InProcessApp& app, Request request) {
  boost::asio::io_context io;
  Response out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await app.handle(std::move(request)); },
      boost::asio::detached);
  io.run();
  return out;
}

TEST(InProcessApp, AnswersOnceBoundAndKeepsTheBodyLimit) {
  InProcessApp app;
  EXPECT_EQ(call(app, Request(Verb::get, "/x")).status(), Status::service_unavailable);

  Router router;
  router.route("/x", MethodRouter().post([](Request r) -> boost::asio::awaitable<Response> {
    auto body = read_body(r);
    if (!body) co_return body.error().to_response();
    co_return Response(Status::ok, std::string(kTextPlain),
                       std::string(r.header(kInternalCallerHeader).value_or("-")) + " " +
                           std::to_string(body->size()));
  }));
  bool delivered = false;
  router.route("/later", MethodRouter().post([&](Request) -> boost::asio::awaitable<Response> {
    Response r(Status::accepted);
    r.on_sent([&] { delivered = true; });
    co_return r;
  }));
  app.bind(router);
  ASSERT_TRUE(app.bound());
  // An in-process caller holds the answer once it returns: what waited for its delivery runs.
  EXPECT_EQ(call(app, Request(Verb::post, "/later")).status(), Status::accepted);
  EXPECT_TRUE(delivered);
  for (const std::size_t size : {std::size_t{0}, kBodyLimit, kBodyLimit + 1}) {
    Request request(Verb::post, "/x");
    request.message.insert(kInternalCallerHeader, "assistant");
    request.message.body() = std::string(size, 'a');
    const auto answer = call(app, std::move(request));
    if (size > kBodyLimit) {
      EXPECT_EQ(answer.status(), Status::payload_too_large);
    } else {
      EXPECT_EQ(answer.status(), Status::ok);
      EXPECT_EQ(answer.body(), "assistant " + std::to_string(size));
    }
  }
}

}  // namespace in_process_test
}  // namespace corvantis::http
