// Shared by the sign-in and administration handlers of this module only: a plain-text answer
// and the typed reading of a JSON request body with the body reader's refusals.
#pragma once

#include <expected>
#include <string>

#include "http/answers.hpp"
#include "json/body.hpp"

namespace corvantis::auth::detail {

inline http::Response text_answer(http::Status status, std::string body) {
  return http::Response(status, std::string(http::kTextPlain), std::move(body));
}

// The body as its record, or the answer refusing it (413, 415, 400 or 422 with its text).
template <class T>
std::expected<T, http::Response> read_body_as(const http::Request& request) {
  auto body = http::read_body(request);
  if (!body) return std::unexpected(body.error().to_response());
  auto record = json::read_json_body<T>(request.header("content-type"), *body);
  if (!record) {
    return std::unexpected(text_answer(static_cast<http::Status>(record.error().status), record.error().text));
  }
  return std::move(*record);
}

}  // namespace corvantis::auth::detail
