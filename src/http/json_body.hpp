// Reading a handler's JSON request body into its record, shared by the REST handlers so every
// route refuses a body with the same answers: 413 for a body over the limit, 415 for another
// content type, 400 for broken JSON and 422 for a value of the wrong shape.
#pragma once

#include <expected>
#include <string>

#include "http/answers.hpp"
#include "json/body.hpp"

namespace corvantis::http {

// A plain-text answer of `status` with `text` as the whole body.
inline Response text_answer(Status status, std::string text) {
  return Response(status, std::string(kTextPlain), std::move(text));
}

// The answer for a refusal of one of the JSON readers (body, path or query string).
inline Response rejection_answer(const json::Rejection& rejection) {
  return text_answer(static_cast<Status>(rejection.status), rejection.text);
}

// The body as its record, or the answer refusing it. The content type is judged first, without
// looking at the body: a body that is not declared JSON is refused as such, whatever its size.
template <class T>
std::expected<T, Response> read_json_body_as(const Request& request) {
  const auto content_type = request.header("content-type");
  if (!json::is_json_content_type(content_type)) return std::unexpected(rejection_answer(json::not_json_rejection()));
  auto body = read_body(request);
  if (!body) return std::unexpected(body.error().to_response());
  auto record = json::read_json_body<T>(content_type, *body);
  if (!record) return std::unexpected(rejection_answer(record.error()));
  return std::move(*record);
}

}  // namespace corvantis::http
