/*
 * Turns sign-in requests into calls on the shared auth store and its answers into JSON and
 * cookies. Login runs the throttle, then the credential check, then creates a session whose token
 * goes out both in the body and in a cookie. The other handlers start from the token the request
 * carries. Nothing is kept here between requests: state lives in the store and the rate limiter.
 * An Error thrown by a store call made here becomes an internal-error answer.
 */
#include "auth/endpoints.hpp"

#include "auth/layers.hpp"
#include "auth/session.hpp"
#include "core/text.hpp"
#include "http/answers.hpp"
#include "auth/request_body.hpp"
#include "json/body.hpp"
#include "json/write.hpp"

namespace corvantis::json {
template <>
struct Binding<auth::LoginRequest> {
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{
      required("username", &auth::LoginRequest::username),
      required("password", &auth::LoginRequest::password),
  };
};
template <>
struct Binding<auth::ChangePasswordRequest> {
  static constexpr std::string_view name = "ChangePasswordRequest";
  static constexpr auto fields = std::tuple{
      required("current_password", &auth::ChangePasswordRequest::current_password),
      required("new_password", &auth::ChangePasswordRequest::new_password),
  };
};
}  // namespace corvantis::json

namespace corvantis::auth {

namespace {

// Ends in Max-Age= so that cookie() can append the seconds. Setting and clearing share it because
// a browser replaces a cookie only when its name and path match.
constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=";
// Shared by the throttled and the failed login, so the two answers cannot drift apart.
constexpr std::string_view kBadLogin = "invalid username or password";

using detail::read_body_as;

http::Response json_answer(std::string body) {
  return http::Response(http::Status::ok, std::string(http::kApplicationJson), std::move(body));
}

// Visible ASCII and tab only, as header values must be for their contents to count.
std::optional<std::string_view> visible(std::optional<std::string_view> value) {
  if (!value) return value;
  // As unsigned char, a UTF-8 byte such as 0xD0 compares as 208 and is refused whatever the sign
  // of plain char. The result is then nullopt, the same as for an absent header.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return value;
}

bootstrap::IpAddr peer_address(const http::Request& request) {
  bootstrap::IpAddr out;
  if (!request.peer) return out;  // in-process calls: the unspecified address
  const auto a = request.peer->address();
  // The family is tested first because to_v4() throws on an IPv6 address.
  if (a.is_v4()) return bootstrap::IpAddr::v4_of(a.to_v4().to_bytes());
  return bootstrap::IpAddr::v6_of(a.to_v6().to_bytes());
}

}  // namespace

namespace {
// The token is inserted unescaped, so it must hold no semicolon or other cookie delimiter.
std::string cookie(std::string_view token, std::string_view max_age) {
  std::string out;
  out.reserve(kSessionCookieName.size() + 1 + token.size() + kCookieAttributes.size() + max_age.size());
  out.append(kSessionCookieName).append("=").append(token).append(kCookieAttributes).append(max_age);
  return out;
}
}  // namespace

std::string session_cookie(std::string_view token) {
  // Login gives create_session the same lifetime, so cookie and stored session run equally long;
  // 604800 seconds is seven days.
  return cookie(token, std::to_string(kSessionLifetime.count()));
}

std::string cleared_session_cookie() { return cookie("", "0"); }

std::string session_user_view(const db::Uuid& id, std::string_view username, bool is_admin, bool must_change_password,
                              const std::optional<db::Uuid>& role_id, const std::optional<std::string>& role_name,
                              const Permissions& permissions) {
  std::string out;
  {
    // The writers add their closing brace when destroyed. The scope makes perms close before w,
    // and both before out is returned.
    json::ObjectWriter w(out);
    w.field("id", id)
        .field("username", username)
        .field("is_admin", is_admin)
        .field("must_change_password", must_change_password)
        .field("role_id", role_id)
        .field("role_name", role_name);
    // key() hands back the output string itself, so the nested object is written in place; w must
    // take no further field while perms is open.
    std::string& p = w.key("permissions");
    json::ObjectWriter perms(p);
    for (const auto& [domain, level] : permissions) perms.field(as_str(domain), as_str(level));
  }
  return out;
}

boost::asio::awaitable<http::Response> login(AuthStoreHandle store, std::shared_ptr<LoginRateLimiter> limiter,
                                             http::Request request) {
  auto body = read_body_as<LoginRequest>(request);
  if (!body) co_return std::move(body.error());
  // Limiter and store both get the trimmed name, so adding blanks does not open a fresh attempt
  // count.
  const std::string username(text::trim_white_space(body->username));
  const auto address = client_ip(*limiter, peer_address(request), visible(request.header("x-forwarded-for")));
  // Runs before the password check, so even the right password is refused while throttled. No
  // failure is reported to the limiter later, so check() itself has to count the attempt.
  if (!limiter->check(username, address)) co_return http::text_answer(http::Status::unauthorized, std::string(kBadLogin));
  try {
    auto user = co_await store->verify_credentials(username, std::move(body->password));
    if (!user) co_return http::text_answer(http::Status::unauthorized, std::string(kBadLogin));
    // Cleared only once the password has proved right, so earlier typing errors do not count
    // against the next login.
    limiter->reset(username, address);
    std::string token = co_await store->create_session(user->id, kSessionLifetime);
    std::optional<std::string> role_name;
    Permissions permissions;
    // If the role is gone by the time it is read, the answer keeps role_id but has a null name and
    // empty permissions.
    if (user->role_id) {
      auto role = co_await store->get_role(*user->role_id);
      if (role) {
        role_name = role->name;
        permissions = role->permissions;
      }
    }
    std::string out;
    {
      json::ObjectWriter w(out);
      w.field("token", token);
      // The view is already JSON, so it is appended raw; field() would write it as a quoted
      // string.
      w.key("user").append(session_user_view(user->id, user->username, user->is_admin, user->must_change_password,
                                             user->role_id, role_name, permissions));
    }
    http::Response answer = json_answer(std::move(out));
    answer.set_header("set-cookie", session_cookie(token));
    co_return answer;
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

boost::asio::awaitable<http::Response> logout(AuthStoreHandle store, http::Request request) {
  if (auto token = request_session_token(request)) {
    try {
      // A failure here returns before the cookie is cleared, so the client keeps its token and can
      // try again.
      co_await store->delete_session(std::move(*token));
    } catch (const Error& e) {
      co_return http::internal_error(e).to_response();
    }
  }
  http::Response answer(http::Status::no_content);
  answer.set_header("set-cookie", cleared_session_cookie());
  co_return answer;
}

boost::asio::awaitable<http::Response> me(AuthStoreHandle store, http::Request request) {
  auto session = co_await current_session(*store, request);
  if (!session) co_return session.error().to_response();
  std::optional<std::string> role_name;
  // Only the name needs a lookup; the permissions come with the session.
  if (session->role_id) {
    try {
      auto role = co_await store->get_role(*session->role_id);
      if (role) role_name = role->name;
    } catch (const Error& e) {
      co_return http::internal_error(e).to_response();
    }
  }
  co_return json_answer(session_user_view(session->id, session->username, session->is_admin,
                                          session->must_change_password, session->role_id, role_name,
                                          session->permissions));
}

boost::asio::awaitable<http::Response> change_password(AuthStoreHandle store, http::Request request) {
  auto body = read_body_as<ChangePasswordRequest>(request);
  if (!body) co_return std::move(body.error());
  auto session = co_await current_session(*store, request);
  if (!session) co_return session.error().to_response();
  try {
    // Asking for the password again means that holding a session token is not enough to change it.
    auto ok = co_await store->verify_credentials(session->username, std::move(body->current_password));
    if (!ok) co_return http::text_answer(http::Status::unauthorized, "current password is incorrect");
    // The inner catch turns a rejected password into 400; the outer one would report it as an
    // internal error.
    try {
      validate_password(body->new_password);
    } catch (const Error& e) {
      co_return http::text_answer(http::Status::bad_request, e.what());
    }
    co_await store->set_password(session->id, std::move(body->new_password));
    // Comes after the write, so a failed change ends no session. The caller's own session goes
    // too, and a new login is needed.
    co_await store->delete_user_sessions(session->id);
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
  co_return http::Response(http::Status::no_content);
}

}  // namespace corvantis::auth
