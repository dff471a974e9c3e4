/*
 * Answers reads and updates of the storage section of the configuration file. The reads load the
 * whole configuration, so a file that does not validate gives an error answer instead of a view.
 * The updates parse the body, then hand `rewrite` a function that builds the new section from the
 * current one, and get back the section as it was before or a finished error response. A handler
 * stops at its first failure.
 */
#include "web/storage.hpp"

#include "bootstrap/json_forms.hpp"
#include "bootstrap/storage_rewrite.hpp"
#include "journal/details.hpp"
#include "web/handler_kit.hpp"

namespace corvantis::web::storage_api {

namespace {

using http::Request;
using http::Response;
using Answer = boost::asio::awaitable<Response>;

constexpr std::string_view kNeedsRestart = R"({"needs_restart":true})";

Answer databases(Request) {
  try {
    const auto config = bootstrap::Config::load();
    co_return http::json_with_details(json::to_text(bootstrap::databases_view(config.storage)));
  } catch (const Error& e) {
    co_return failed(e);
  }
}

Answer routing(Request) {
  try {
    const auto config = bootstrap::Config::load();
    co_return http::json_with_details(json::to_text(config.storage.routing));
  } catch (const Error& e) {
    co_return failed(e);
  }
}

// The storage rewrite refuses with its outermost message only; the causes stay out of the
// answer since they may quote the file. A file that could not be written is the server's
// fault (500, the cause logged): a client told 4xx would not try again.
template <class Change>
std::expected<bootstrap::StorageConfig, Response> rewrite(const Change& change) {
  // The order of the handlers matters: Error is the general case, and placed first it would turn a
  // failed write into a 400.
  try {
    return bootstrap::change_storage_config(bootstrap::config_path(), change);
  } catch (const bootstrap::StorageFileWriteError& e) {
    return std::unexpected(failed(e));
  } catch (const Error& e) {
    return std::unexpected(text(http::Status::bad_request, e.message()));
  }
}

Answer update_databases(Request request) {
  auto body = body_as<bootstrap::StorageDatabasesUpdate>(request);
  if (!body) co_return std::move(body.error());
  auto done = rewrite([&](const bootstrap::StorageConfig& current) {
    return bootstrap::storage_from_update(*body, current);
  });
  if (!done) co_return std::move(done.error());
  co_return http::json_with_details(std::string(kNeedsRestart));
}

Answer update_routing(Request request) {
  auto body = body_as<bootstrap::DomainRouting>(request);
  if (!body) co_return std::move(body.error());
  auto before = rewrite([&](const bootstrap::StorageConfig& current) {
    return bootstrap::storage_from_routing(*body, current);
  });
  if (!before) co_return std::move(before.error());
  // `before` holds the routing prior to the rewrite, so the diff runs from old to new, and an
  // unchanged routing yields no details.
  auto details = journal::redacted_details_diff(json::to_value(before->routing), json::to_value(*body));
  co_return http::json_with_details(std::string(kNeedsRestart), std::nullopt, std::move(details));
}

}  // namespace

http::Handler get_databases() { return databases; }
http::Handler put_databases() { return update_databases; }
http::Handler get_routing() { return routing; }
http::Handler put_routing() { return update_routing; }

}  // namespace corvantis::web::storage_api
