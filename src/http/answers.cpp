/*
 * Builds HTTP answers: JSON or empty ones with optional journal details, and plain-text errors.
 * The JSON helpers feed into one another, each filling in one thing, until
 * status_json_with_details makes the response. Internal errors split in two: the log gets the real
 * message, the client a general one, and a shared correlation id links them.
 */
#include "http/answers.hpp"

#include "core/random_uuid.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

namespace corvantis::http {

Response ApiError::to_response() const { return Response(status, std::string(kTextPlain), message); }

namespace {

void attach(Response& r, std::optional<std::string> object, std::optional<json::Value> details) {
  // Either part alone is enough to set the journal details; with neither, the response's journal
  // is left untouched.
  if (object || details) r.journal() = JournalDetails{std::move(object), std::move(details)};
}

std::string new_correlation_id() {
  // Drawn from the operating system's random source on every call, so ids never repeat
  // across threads or restarts.
  return boost::uuids::to_string(random_uuid());
}

}  // namespace

Response json_with_details(std::string json_text, std::optional<std::string> object, std::optional<json::Value> details) {
  return status_json_with_details(Status::ok, std::move(json_text), std::move(object), std::move(details));
}

Response json_value_with_details(const json::Value& body, std::optional<std::string> object,
                                 std::optional<json::Value> details) {
  return json_with_details(json::write(body), std::move(object), std::move(details));
}

Response status_json_with_details(Status status, std::string json_text, std::optional<std::string> object,
                                  std::optional<json::Value> details) {
  Response r(status, std::string(kApplicationJson), std::move(json_text));
  attach(r, std::move(object), std::move(details));
  return r;
}

Response no_content_with_details(std::optional<std::string> object, std::optional<json::Value> details) {
  Response r(Status::no_content);
  attach(r, std::move(object), std::move(details));
  return r;
}

ApiError internal_error(std::string_view message) {
  // Drawn once and used twice, so the id a client quotes finds the matching log line.
  std::string id = new_correlation_id();
  CORVANTIS_LOG_ERROR(kWebLogTarget, "internal request failure", field("error", message), field("correlation_id", id));
  return ApiError{Status::internal_server_error, fmt::format("internal server error (correlation id: {})", id)};
}

ApiError internal_error(const Error& error) { return internal_error(logging::error_text(error)); }

// Passes a value through by move. An error is logged at this point, so calling it again for the
// same failure would log a second entry under another id.
std::expected<std::string, ApiError> or_internal_error(std::expected<std::string, Error> result) {
  if (result) return std::move(*result);
  return std::unexpected(internal_error(result.error()));
}

// The flag is checked before the body is read, so an oversized request answers 413. On success the
// result is a view, not a copy, so the request must outlive it.
std::expected<std::string_view, ApiError> read_body(const Request& request) {
  if (request.body_too_large)
    return std::unexpected(ApiError{Status::payload_too_large, "Failed to buffer the request body: length limit exceeded"});
  return request.body();
}

}  // namespace corvantis::http
