// The four sign-in endpoints under /api/auth/: login, logout, the current user and the
// password change. They carry no route layer: login needs no session and the other three
// resolve it themselves, so a user who must change the password can still use them.
// Each takes the shared handles it needs by value and may run concurrently with itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "auth/store.hpp"
#include "auth/throttle.hpp"
#include "http/message.hpp"

namespace corvantis::auth {

struct LoginRequest {
  std::string username;
  std::string password;
};

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};

// "corvantis_session=<token>; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=604800", or the
// clearing form with an empty value and Max-Age=0.
std::string session_cookie(std::string_view token);
std::string cleared_session_cookie();

// The `SessionUserView` object: id, username, is_admin, must_change_password, role_id,
// role_name, permissions.
std::string session_user_view(const db::Uuid& id, std::string_view username, bool is_admin, bool must_change_password,
                              const std::optional<db::Uuid>& role_id, const std::optional<std::string>& role_name,
                              const Permissions& permissions);

// POST /api/auth/login: 200 {"token","user"} with the session cookie, or 401 "invalid
// username or password" (wrong, unknown or throttled alike).
boost::asio::awaitable<http::Response> login(AuthStoreHandle store, std::shared_ptr<LoginRateLimiter> limiter,
                                             http::Request request);
// POST /api/auth/logout: 204 with the cookie cleared, with or without a session.
boost::asio::awaitable<http::Response> logout(AuthStoreHandle store, http::Request request);
// GET /api/auth/me: 200 with the caller's `SessionUserView`.
boost::asio::awaitable<http::Response> me(AuthStoreHandle store, http::Request request);
// PUT /api/auth/password: 204; every session of the user ends.
boost::asio::awaitable<http::Response> change_password(AuthStoreHandle store, http::Request request);

}  // namespace corvantis::auth

