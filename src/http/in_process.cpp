#include "http/in_process.hpp"

#include "http/answers.hpp"

namespace corvantis::http {

void InProcessApp::bind(Router app) { app_.store(std::make_shared<const Handler>(app.handler())); }

bool InProcessApp::bound() const noexcept { return app_.load() != nullptr; }

boost::asio::awaitable<Response> InProcessApp::handle(Request request) const {
  const auto app = app_.load();
  if (!app) co_return Response(Status::service_unavailable, std::string(kTextPlain), "application not ready");
  if (request.message.body().size() > kBodyLimit) {
    request.body_too_large = true;
    request.message.body().clear();
  }
  request.peer.reset();
  Response answer = co_await (*app)(std::move(request));
  // The caller has the answer once this returns: nothing is left to wait for.
  if (auto on_sent = answer.take_on_sent()) on_sent();
  co_return answer;
}

}  // namespace corvantis::http
