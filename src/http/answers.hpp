// The shapes every REST handler answers with: JSON bodies with optional journal details,
// 204, plain-text errors, and the internal-error answer that shows the client only a
// correlation id while the cause goes to the log.
#pragma once

#include "core/error.hpp"
#include "core/async_lock.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <optional>
#include <string>

namespace corvantis::http {

using corvantis::AsyncMutex;
using corvantis::AsyncRwLock;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";
// Target of the HTTP layer's own log events.
inline constexpr std::string_view kWebLogTarget = "corvantis_web";

// A status with a message sent as the whole plain-text body.
struct ApiError {
  Status status;
  std::string message;

  Response to_response() const;
};

// 200 with `json_text` (a typed record already written by its JSON writer) as an
// application/json body; journal details attached when `object` or `details` is present.
Response json_with_details(std::string json_text, std::optional<std::string> object = std::nullopt,
                           std::optional<json::Value> details = std::nullopt);
// The same for a free JSON value, written compactly with its keys in byte order. (A template
// so that a text literal never converts to a JSON string value by accident.)
Response json_value_with_details(const json::Value& body, std::optional<std::string> object,
                                 std::optional<json::Value> details);
template <class V>
  requires std::same_as<V, json::Value>
Response json_with_details(const V& body, std::optional<std::string> object = std::nullopt,
                           std::optional<json::Value> details = std::nullopt) {
  return json_value_with_details(body, std::move(object), std::move(details));
}
// The same with another status.
Response status_json_with_details(Status status, std::string json_text, std::optional<std::string> object = std::nullopt,
                                  std::optional<json::Value> details = std::nullopt);
// 204 without body and without Content-Type.
Response no_content_with_details(std::optional<std::string> object = std::nullopt,
                                 std::optional<json::Value> details = std::nullopt);

// Logs "internal request failure" at ERROR with the error and a fresh correlation id, and
// answers 500 "internal server error (correlation id: {id})".
ApiError internal_error(const Error& error);
ApiError internal_error(std::string_view message);

// The text of a secret-box operation, or the internal-error answer for its failure.
std::expected<std::string, ApiError> or_internal_error(std::expected<std::string, Error> result);

// The request body, or the answer to give instead of running the handler: 413
// "Failed to buffer the request body: length limit exceeded" for a body over kBodyLimit.
std::expected<std::string_view, ApiError> read_body(const Request& request);

// Waits, in arrival order, for the single permit of a one-permit lock.
inline boost::asio::awaitable<AsyncMutex::Permit> acquire_permit(AsyncMutex& lock) { return lock.acquire(); }

}  // namespace corvantis::http
