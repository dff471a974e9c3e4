/*
 * Gives the router and handlers one view of a request, whether its target is a plain path or a
 * full URL. The accessors return views into the message, the headers or the parameter list, so a
 * result is valid only while its owner lives unchanged.
 */
#include "http/message.hpp"

namespace corvantis::http {

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  // For a name added twice, the first value wins.
  for (const auto& [k, v] : items_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Request::Request(Verb method, std::string_view target) {
  message.method(method);
  message.target(target);
  // Beast writes HTTP/1.1 as 11.
  message.version(11);
}

namespace {

// An absolute-form target ("http://host:port/x?y", which a server must accept) without its
// scheme and authority, so routing and the cross-site check see the same path as for "/x?y".
std::string_view strip_scheme_and_authority(std::string_view t) {
  if (t.empty() || t.front() == '/') return t;
  auto sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0) return t;
  for (char c : t.substr(0, sep)) {
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '-' || c == '.';
    if (!scheme_char) return t;
  }
  t.remove_prefix(sep + 3);
  auto end = t.find_first_of("/?");
  return end == std::string_view::npos ? std::string_view() : t.substr(end);
}

}  // namespace

std::string_view Request::path() const {
  std::string_view t = strip_scheme_and_authority(target());
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  if (t.empty()) return "/";
  return t;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target();
  // The raw target will do here, as an authority ends before the first "?".
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value());
}

Response::Response(Status status, std::string content_type, std::string body) : status_(status), body_(std::move(body)) {
  headers_.set(beast_http::field::content_type, content_type);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return std::string_view(it->value());
}

void Response::set_header(std::string_view name, std::string_view value) { headers_.set(name, value); }

std::string_view verb_text(Verb verb) {
  auto s = beast_http::to_string(verb);
  return std::string_view(s.data(), s.size());
}

}  // namespace corvantis::http
