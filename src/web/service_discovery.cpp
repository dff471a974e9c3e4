/*
 * Runs one discovery for each POST body and turns the outcome variant into an answer, where a
 * refusal becomes 422 with its own message.
 */
#include "web/service_discovery.hpp"

#include "web/handler_kit.hpp"


namespace corvantis::web::service_discovery_api {

http::Handler service_discovery(checks::ServiceDiscoveryDeps deps) {
  // Copies of the handler share this one const object instead of each copying the dependencies.
  auto shared = std::make_shared<const checks::ServiceDiscoveryDeps>(std::move(deps));
  return [shared](http::Request request) -> boost::asio::awaitable<http::Response> {
    auto body = body_as<checks::ServiceDiscoveryRequest>(request);
    if (!body) co_return std::move(body.error());
    auto outcome = co_await checks::run_service_discovery(*shared, std::move(*body));
    if (auto* result = std::get_if<checks::ServiceDiscoveryResult>(&outcome))
      co_return http::json_with_details(json::to_text(*result));
    if (auto* invalid = std::get_if<checks::ServiceDiscoveryInvalid>(&outcome))
      co_return text(http::Status::bad_request, std::move(invalid->message));
    if (auto* refused = std::get_if<checks::ServiceDiscoveryRefused>(&outcome))
      co_return text(http::Status::unprocessable_entity, std::move(refused->message));
    // Error is what remains after the three checks above; an unhandled new alternative would make
    // std::get throw.
    co_return failed(std::get<Error>(outcome));
  };
}

}  // namespace corvantis::web::service_discovery_api
