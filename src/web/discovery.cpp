#include "web/discovery.hpp"

#include <fmt/format.h>

#include "config_store/discovery_forms.hpp"
#include "core/attempt.hpp"
#include "discovery/configs_api.hpp"
#include "discovery/scan.hpp"
#include "journal/details.hpp"
#include "web/handler_kit.hpp"
#include "web/record_handlers.hpp"

namespace corvantis::web::discovery_api {

boost::asio::awaitable<Response> list_discovery_configs(config_store::DiscoveryConfigStoreHandle store,
                                                        http::Request request) {
  auto query = query_as<discovery::DiscoveryConfigsQuery>(request);
  if (!query) co_return std::move(query.error());
  auto all = co_await stored_list(*store);
  if (!all) co_return std::move(all.error());
  co_return http::json_with_details(discovery::discovery_page_json(discovery::page_discovery_configs(*all, *query)));
}

boost::asio::awaitable<Response> get_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                      http::Request request) {
  const std::string name = text_param(request, "name");
  auto all = co_await stored_list(*store);
  if (!all) co_return std::move(all.error());
  for (const auto& c : *all)
    if (c.name == name) co_return http::json_with_details(json::discovery_answer_text(c));
  co_return text(Status::not_found, "no such discovery config");
}

boost::asio::awaitable<Response> create_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                         http::Request request) {
  auto read = body_as<config_store::DiscoveryConfig>(request);
  if (!read) co_return std::move(read.error());
  config_store::DiscoveryConfig config = std::move(*read);
  discovery::normalize_discovery_config(config);
  if (auto refusal = discovery::check_subnet_addresses(config.subnets))
    co_return text(Status::unprocessable_entity, std::move(*refusal));

  auto all = co_await stored_list(*store);
  if (!all) co_return std::move(all.error());
  const config_store::DiscoveryConfig* previous = nullptr;
  for (const auto& c : *all)
    if (c.name == config.name) {
      previous = &c;
      break;
    }
  // A secret left empty keeps the stored one; the rules then judge what will be saved. A
  // stored secret that cannot be opened (the key is missing or changed) is neither dropped nor
  // stored again: the save is refused, and sending the secret anew replaces it.
  if (auto unopened = config_store::keep_stored_secrets(config, previous))
    co_return text(Status::conflict, std::move(*unopened));
  if (auto refusal = discovery::check_snmpv3_passphrase(config.subnets))
    co_return text(Status::bad_request, std::move(*refusal));

  std::exception_ptr failure;
  try {
    co_await store->save(config);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return failed_secret_save(failure);

  std::optional<json::Value> details;
  if (previous) details = journal::redacted_details_diff(json::to_value(*previous), json::to_value(config));
  co_return http::no_content_with_details(config.name, std::move(details));
}

boost::asio::awaitable<Response> delete_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                         http::Request request) {
  const std::string name = text_param(request, "name");
  const auto removed = co_await attempt(store->remove(name));
  if (!removed) co_return failed(removed.error());
  co_return http::no_content_with_details(name);
}

boost::asio::awaitable<Response> run_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                      std::shared_ptr<queue::QueueStore> queue,
                                                      http::Request request) {
  const std::string name = text_param(request, "name");
  auto all = co_await stored_list(*store);
  if (!all) co_return std::move(all.error());
  for (const auto& c : *all) {
    if (c.name != name) continue;
    // A run too long to wait for answers at once with the count it will reach and goes on in
    // the background, at the discovery workers' pace, until it ends or its configuration is
    // deleted or disabled.
    const std::uint64_t enqueued = co_await discovery::run_discovery_config_now(c, queue, store);
    json::Object body;
    body.emplace("enqueued", json::Value(enqueued));
    json::Value value(std::move(body));
    co_return http::json_with_details(value, name, value);
  }
  co_return text(Status::not_found, fmt::format("no discovery config named '{}'", name));
}

}  // namespace corvantis::web::discovery_api
