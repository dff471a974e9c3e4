// Shared by the sign-in and administration handlers of this module only: the typed reading of
// a JSON request body with the body reader's refusals.
#pragma once

#include <expected>
#include <string>

#include "http/answers.hpp"
#include "http/json_body.hpp"

namespace corvantis::auth::detail {

// The body as its record, or the answer refusing it (415, 413, 400 or 422 with its text).
template <class T>
std::expected<T, http::Response> read_body_as(const http::Request& request) {
  return http::read_json_body_as<T>(request);
}

}  // namespace corvantis::auth::detail
