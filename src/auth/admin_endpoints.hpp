// User and role administration: the eleven handlers behind the administrator route layer.
// Each takes the store by value and attaches the journal details of its write to the answer;
// the layer records them. They hold no state and may run concurrently with one another.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <string>

#include "auth/store.hpp"
#include "http/answers.hpp"
#include "json/value.hpp"

namespace corvantis::auth {

// The `permissions` object of a role request as the typed map, or 400 "unknown domain '{}'" /
// "unknown level '{}'" for the first bad entry met. Words are compared byte for byte.
std::expected<Permissions, http::ApiError> parse_role_permissions(const std::map<std::string, std::string>& words);
// {"id","name","permissions"} with every member sorted: the form the journal compares.
json::Value role_json_value(const db::Uuid& id, std::string_view name, const Permissions& permissions);

boost::asio::awaitable<http::Response> list_users(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> create_user(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> delete_user(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> reset_user_password(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> set_user_admin(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> set_user_role(AuthStoreHandle store, http::Request request);

boost::asio::awaitable<http::Response> list_roles(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> create_role(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> get_role(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> update_role(AuthStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> delete_role(AuthStoreHandle store, http::Request request);

}  // namespace corvantis::auth
