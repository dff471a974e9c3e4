// Requests and answers as the router, the layers and the handlers see them, whether they
// arrived over the network or were built in-process.
#pragma once

#include "json/value.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::http {

namespace beast_http = boost::beast::http;
using Verb = beast_http::verb;
using Status = beast_http::status;
using Fields = beast_http::fields;

// The largest request body the server accepts; a larger one is refused when a handler reads it.
inline constexpr std::size_t kBodyLimit = 2097152;

// Path parameters of the matched route under that route's own names, percent-decoded.
class PathParams {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  beast_http::request<beast_http::string_body> message;
  // The client's socket address; none for in-process requests.
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  // The body was longer than kBodyLimit and was not received; `message.body()` is empty.
  bool body_too_large = false;
  // Filled by routing: the pattern of the matched route and its parameters.
  std::string matched_pattern;
  PathParams params;

  Request() = default;
  Request(Verb method, std::string_view target);

  Verb method() const { return message.method(); }
  std::string_view method_text() const { return message.method_string(); }
  std::string_view target() const { return message.target(); }
  // The target without its query ("/" for a target without a path).
  std::string_view path() const;
  // The text after the first "?", if any.
  std::optional<std::string_view> query() const;
  // The first value of a header.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view body() const { return message.body(); }
};

// What a write handler attaches to its answer for the audit journal; never sent.
struct JournalDetails {
  std::optional<std::string> object;
  // What changed, as a free JSON value (often a before/after difference).
  std::optional<json::Value> details;
};

class Response {
 public:
  Response() = default;
  explicit Response(Status status) : status_(status) {}
  Response(Status status, std::string content_type, std::string body);

  Status status() const noexcept { return status_; }
  void set_status(Status status) noexcept { status_ = status; }
  Fields& headers() noexcept { return headers_; }
  const Fields& headers() const noexcept { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every value of the header.
  void set_header(std::string_view name, std::string_view value);

  // The body bytes, owned or borrowed from static storage.
  std::string_view body() const noexcept { return static_body_ ? *static_body_ : std::string_view(body_); }
  void set_body(std::string body) {
    body_ = std::move(body);
    static_body_.reset();
  }
  // Borrows bytes that live as long as the program (embedded files): no copy per request.
  void set_static_body(std::string_view body) {
    body_.clear();
    static_body_ = body;
  }

  std::optional<JournalDetails>& journal() noexcept { return journal_; }
  const std::optional<JournalDetails>& journal() const noexcept { return journal_; }

  // What must wait until the answer has left: whoever delivers the answer (the server once it
  // is written or its connection failed, an in-process caller once it has it) runs this once.
  void on_sent(std::function<void()> action) { on_sent_ = std::move(action); }
  std::function<void()> take_on_sent() noexcept { return std::exchange(on_sent_, nullptr); }

 private:
  Status status_ = Status::ok;
  Fields headers_;
  std::string body_;
  std::optional<std::string_view> static_body_;
  std::optional<JournalDetails> journal_;
  std::function<void()> on_sent_;
};

// "GET", "POST", ... for known verbs.
std::string_view verb_text(Verb verb);

}  // namespace corvantis::http
