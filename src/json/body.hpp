// Reading a JSON request body into its body type, with the plain-text rejection answers
// (status and text) the HTTP layer sends when the body cannot be read.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/typed.hpp"

namespace corvantis::json {

// A refused request: the status and the whole plain-text answer body
// ("text/plain; charset=utf-8").
struct Rejection {
  int status = 400;
  std::string text;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

inline constexpr std::size_t kBodyLimit = 2097152;  // 2 MiB, the same for every route
inline constexpr std::size_t kBodyDepthBudget = 128;

// True for application/json and application/*+json (letter case ignored, parameters allowed).
// An absent header or one with bytes outside visible ASCII (a tab allowed) is not JSON.
bool is_json_content_type(std::optional<std::string_view> content_type);

Rejection not_json_rejection();                              // 415
Rejection too_large_rejection();                             // 413
Rejection unreadable_rejection(std::string_view transport);  // 400
// 400 for a syntax error or premature end, 422 for a data error; the text carries the path and
// the position.
Rejection body_error_rejection(const ReadError& e);

// Step by step, in the order the checks run: content type, size, then the reading itself.
// The reader stops at the end of the first JSON value; what follows is not examined.
template <class T>
std::expected<T, Rejection> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!is_json_content_type(content_type)) return std::unexpected(not_json_rejection());
  if (body.size() > kBodyLimit) return std::unexpected(too_large_rejection());
  auto r = from_text<T>(body, TextOptions{kBodyDepthBudget, true});
  if (!r) return std::unexpected(body_error_rejection(r.error()));
  return std::move(*r);
}

}  // namespace corvantis::json
