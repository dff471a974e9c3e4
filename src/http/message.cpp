#include "http/message.hpp"

namespace corvantis::http {

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Request::Request(Verb method, std::string_view target) {
  message.method(method);
  message.target(target);
  message.version(11);
}

std::string_view Request::path() const {
  std::string_view t = target();
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  if (t.empty()) return "/";
  return t;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target();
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
