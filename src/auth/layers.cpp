/*
 * Decides whether a request's session may use a route before its handler runs, and journals
 * successful writes afterwards. Each gate returns a closure over shared handles; calling it starts
 * a coroutine that resolves the session, then either answers with a refusal or passes the request
 * to the handler. The administrator and area gates share one coroutine and differ only in whether
 * an area is given. A refusal leaves no journal entry.
 */
#include "auth/layers.hpp"

#include "auth/session.hpp"

namespace corvantis::auth {

namespace {

constexpr std::string_view kMustChange = "password change required — PUT /api/auth/password";

// Anything but GET and HEAD counts as a write, OPTIONS included, so it needs the write right and
// can be journalled.
bool is_read(const http::Request& request) {
  return request.method() == http::Verb::get || request.method() == http::Verb::head;
}

// The optional area: none for the administrator layer.
boost::asio::awaitable<http::Response> guarded(AuthStoreHandle store, JournalRecorder journal,
                                               std::optional<Domain> area, http::Request request,
                                               http::Handler next) {
  auto session = co_await current_session(*store, request);
  if (!session) co_return session.error().to_response();
  // Comes before the permission checks, so a user with a pending password change is told that
  // first, whatever rights they hold.
  if (session->must_change_password) co_return http::ApiError{http::Status::forbidden, std::string(kMustChange)}.to_response();
  const bool read = is_read(request);
  if (!area) {
    if (!session->is_admin) co_return http::ApiError{http::Status::forbidden, "requires admin"}.to_response();
  } else if (!session->can(*area, !read)) {
    co_return http::ApiError{http::Status::forbidden,
                             std::string("requires ") + (read ? "read" : "write") + " access to " +
                                 std::string(as_str(*area))}
        .to_response();
  }
  // Taken before the handler runs, which may consume the request.
  JournalHandOff entry;
  entry.username = session->username;
  entry.domain = area ? std::string(as_str(*area)) : std::string(admin_journal_domain(request.matched_pattern));
  entry.method = std::string(request.method_text());
  entry.pattern = request.matched_pattern;
  if (auto caller = request.header(kInternalCallerHeader)) entry.internal_caller = std::string(*caller);

  http::Response answer = co_await next(std::move(request));
  const auto status = static_cast<unsigned>(answer.status());
  // Taken out and cleared whatever the status, so the details do not stay in the answer even when
  // nothing is journalled.
  auto details = std::move(answer.journal());
  answer.journal().reset();
  // A 204 to a DELETE is journalled; a 302 or 404 is not, nor is a request without a matched
  // pattern. The last test matters because calling an empty std::function throws.
  if (!read && status >= 200 && status <= 299 && !entry.pattern.empty() && journal) {
    entry.details = std::move(details);
    co_await journal(std::move(entry));
  }
  co_return answer;
}

// Coroutines are free functions taking their state by value, so nothing they use lives in
// the layer object that started them.
boost::asio::awaitable<http::Response> signed_in(AuthStoreHandle store, http::Request request, http::Handler next) {
  auto session = co_await current_session(*store, request);
  if (!session) co_return session.error().to_response();
  if (session->must_change_password) {
    co_return http::ApiError{http::Status::forbidden, std::string(kMustChange)}.to_response();
  }
  http::Response answer = co_await next(std::move(request));
  co_return answer;
}

}  // namespace

namespace {

// Keeps the store alive for the whole append.
boost::asio::awaitable<void> record(journal::JournalStoreHandle store, JournalHandOff e) {
  co_await journal::journal_recorder(*store, std::move(e));
}

}  // namespace

// The closure is no coroutine itself: it passes a copy of the handle to record, whose frame then
// owns it, so the closure may go away while an append is pending.
JournalRecorder journal_recorder(journal::JournalStoreHandle store) {
  return [store](JournalHandOff e) { return record(store, std::move(e)); };
}

std::optional<std::string> request_session_token(const http::Request& request) {
  return session_token(request.header("authorization"), request.header("cookie"));
}

// Both arguments are references, so the caller must keep them alive until this completes; the
// gates hold them in their own coroutine frames.
boost::asio::awaitable<std::expected<SessionUser, http::ApiError>> current_session(AuthStore& store,
                                                                                  const http::Request& request) {
  auto token = request_session_token(request);
  if (!token) co_return std::unexpected(http::ApiError{http::Status::unauthorized, "not logged in"});
  std::optional<SessionUser> user;
  try {
    user = co_await store.resolve_session(std::move(*token));
  } catch (const Error& e) {
    // Only Error becomes an answer; an exception of another type passes on to the awaiting caller.
    co_return std::unexpected(http::internal_error(e));
  }
  if (!user) co_return std::unexpected(http::ApiError{http::Status::unauthorized, "invalid or expired session"});
  co_return std::move(*user);
}

// The first matching prefix wins, so the assistant's longer prefix must stand before the general
// settings one, which would match it too. A pattern that fits none of them gives "users".
std::string_view admin_journal_domain(std::string_view pattern) noexcept {
  if (pattern.starts_with("/api/roles")) return "roles";
  if (pattern.starts_with("/api/settings/ai-assistant")) return "ai_assistant";
  // The storage section and the restart: administrator writes of the settings area.
  if (pattern.starts_with("/api/settings/") || pattern.starts_with("/api/system/")) return "settings";
  return "users";
}

http::Layer user_gate(AuthStoreHandle store) {
  return [store](http::Request request, http::Handler next) {
    return signed_in(store, std::move(request), std::move(next));
  };
}

http::Layer permission_gate(AuthStoreHandle store, JournalRecorder journal) {
  return [store, journal](http::Request request, http::Handler next) {
    return guarded(store, journal, std::nullopt, std::move(request), std::move(next));
  };
}

http::Layer area_permission_gate(AuthStoreHandle store, JournalRecorder journal, Domain area) {
  return [store, journal, area](http::Request request, http::Handler next) {
    return guarded(store, journal, area, std::move(request), std::move(next));
  };
}

}  // namespace corvantis::auth
