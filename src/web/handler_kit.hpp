// The answers and readers every REST handler file of this module shares, so a refusal or a
// failure reads the same on every route: plain-text answers, the JSON readers' refusals, the
// internal-error answer, and the typed body, query and path readers.
//
// Stateless free functions; safe from any thread or coroutine. Handler files include this
// header instead of spelling the helpers again; the `web` namespace they live in is the one
// every handler namespace (`web::alerts_api`, …) nests in, so handlers call them unqualified.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "db/sql.hpp"
#include "http/answers.hpp"
#include "http/json_body.hpp"
#include "json/path_params.hpp"
#include "json/query.hpp"

namespace corvantis::web {

using http::Response;
using http::Status;

// `status` with `body` as the whole plain-text answer.
inline Response text(Status status, std::string body) { return http::text_answer(status, std::move(body)); }

// The answer to a refusal of one of the JSON readers (body, path or query string).
inline Response rejected(const json::Rejection& rejection) { return http::rejection_answer(rejection); }

// 500 with a correlation id; the cause goes to the log, never to the client.
inline Response failed(const Error& error) { return http::internal_error(error).to_response(); }

// The texts of the database refusals that a write route answers as the operator's mistake: a
// value that a unique key already holds (409 `duplicate`) and a reference to a row that does not
// exist (404 `missing`). An empty text leaves that refusal a server fault: a route names only
// the refusals its request can cause.
struct WriteRefusals {
  std::string duplicate;
  std::string missing;
};

// The answer to a failed store write: the route's refusal when the database classified the
// failure as one it names (nothing is logged then), else `failed`.
inline Response failed_write(const std::exception_ptr& failure, const WriteRefusals& refusals) {
  try {
    std::rethrow_exception(failure);
  } catch (const db::DatabaseError& e) {
    using Kind = db::DatabaseError::Kind;
    if (e.kind() == Kind::UniqueViolation && !refusals.duplicate.empty())
      return text(Status::conflict, refusals.duplicate);
    if (e.kind() == Kind::ForeignKeyViolation && !refusals.missing.empty())
      return text(Status::not_found, refusals.missing);
    return failed(e);
  } catch (...) {
    return failed(current_exception_as_error());
  }
}

// The answer to a failed save of credentials or other secrets: when the save needs
// CORVANTIS_SECRET_KEY and none is configured, 400 with the secret box's own message (the
// operator's to fix; the stores seal before they write, so nothing was stored); else `failed`.
inline Response failed_secret_save(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const secret::SecretBoxError& e) {
    if (e.secret_error().kind() == secret::SecretError::Kind::KeyRequired) return text(Status::bad_request, e.message());
    return failed(e);
  } catch (...) {
    return failed(current_exception_as_error());
  }
}

// The request body as its record, or the answer refusing it (413, 415, 400, 422).
template <class T>
std::expected<T, Response> body_as(const http::Request& request) {
  return http::read_json_body_as<T>(request);
}

// The query string as its record (an absent query reads as an empty one), or the 400 refusing it.
template <class Q>
std::expected<Q, Response> query_as(const http::Request& request) {
  auto query = json::read_query<Q>(request.query().value_or(std::string_view{}));
  if (!query) return std::unexpected(rejected(query.error()));
  return std::move(*query);
}

// The path's parameters in route order, typed by `kinds`, or the 400 refusing them.
inline std::expected<std::vector<json::ParamValue>, Response> path_values(const http::Request& request,
                                                                          std::span<const json::ParamKind> kinds) {
  auto values = json::read_path_positional(request.params.items(), kinds);
  if (!values) return std::unexpected(rejected(values.error()));
  return std::move(*values);
}

// The path's parameters matched by name to `fields` (values in `fields` order), or the 400
// refusing them; for the routes whose parameters form a named record, whose refusals name the key.
inline std::expected<std::vector<json::ParamValue>, Response> path_named(
    const http::Request& request, std::span<const std::pair<std::string_view, json::ParamKind>> fields) {
  auto values = json::read_path_named(request.params.items(), fields);
  if (!values) return std::unexpected(rejected(values.error()));
  return std::move(*values);
}

// The path's N ids in route order, or the 400 refusing them.
template <std::size_t N>
std::expected<std::array<boost::uuids::uuid, N>, Response> ids_param(const http::Request& request) {
  std::array<json::ParamKind, N> kinds;
  kinds.fill(json::ParamKind::uuid);
  auto values = path_values(request, kinds);
  if (!values) return std::unexpected(std::move(values.error()));
  std::array<boost::uuids::uuid, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = std::get<boost::uuids::uuid>((*values)[i]);
  return out;
}

// The path's single id, or the 400 refusing it.
inline std::expected<boost::uuids::uuid, Response> id_param(const http::Request& request) {
  auto ids = ids_param<1>(request);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return ids->front();
}

// A text parameter of the path as the router decoded it ("" when the route has none of that name).
inline std::string text_param(const http::Request& request, std::string_view name) {
  return std::string(request.params.get(name).value_or(std::string_view{}));
}

}  // namespace corvantis::web
