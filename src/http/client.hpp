// The one HTTP client of every outbound caller (webhooks, Telegram, language-model providers,
// ClickHouse, service checks): libcurl's multi interface driven by the Asio event loop, so a
// request never blocks a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace corvantis::http {

struct ClientOptions {
  // PEM texts of root certificates trusted in addition to the operating system's store
  // (which honours SSL_CERT_FILE and SSL_CERT_DIR); never in place of it.
  std::vector<std::string> extra_root_certificates;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole transfer, connection included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Longest response body kept; see HttpRequest::truncate_response.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // Empty: no User-Agent header.
  std::string user_agent;
  // False accepts any server certificate (expired, self-signed, other name): only for
  // probing devices, never for services that receive secrets.
  bool verify_tls = true;
  // Redirects (http and https only) are followed only when asked, at most max_redirects.
  bool follow_redirects = false;
  int max_redirects = 10;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after any authorisation header set below.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Connect to this address whatever the URL's host resolves to (the URL's host still goes
  // into the Host header and the TLS name check). For targets checked before connecting.
  std::optional<boost::asio::ip::address> pinned_address;
  // Per-request overrides of the client's options.
  std::optional<bool> follow_redirects;
  std::optional<int> max_redirects;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_response_bytes;
  // At the cap: true keeps the first bytes and ends the transfer successfully (the response
  // says so); false fails the request.
  bool truncate_response = false;
  // Sends the request on a new connection that is closed after the answer, for a request
  // that must not run twice (an insert): curl sends a request again when a kept connection
  // turns out dead before any answer byte, which cannot tell a server that closed an idle
  // connection from one that ran the request and then failed.
  bool fresh_connection = false;
  // Ends the transfer as soon as the final response's headers are in: the body is not read
  // (the response's body is empty). A response that announces no body (204, 304, a zero
  // Content-Length) completes normally, so its connection can be reused.
  bool headers_only = false;

  HttpRequest() = default;
  HttpRequest(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

  HttpRequest& header(std::string name, std::string value);
  // "Authorization: Basic base64(user:password)".
  HttpRequest& basic_auth(std::string_view user, std::string_view password);
  // "Authorization: Bearer token".
  HttpRequest& bearer_auth(std::string_view token);
  // The body as JSON text with "Content-Type: application/json".
  HttpRequest& json_body(std::string json_text);
  // The pairs form-urlencoded with "Content-Type: application/x-www-form-urlencoded".
  HttpRequest& form_body(const std::vector<std::pair<std::string, std::string>>& fields);
};

struct HttpResponse {
  unsigned status = 0;
  // The final response's headers, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;

  // The first value of a header, the name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A failure after the final response's headers had arrived (while its body was being read):
// the body exceeded the cap, the time limit passed, the connection broke.
class ResponseBodyError : public Error {
 public:
  ResponseBodyError(std::string message, unsigned status) : Error(std::move(message)), status_(status) {}
  unsigned status() const noexcept { return status_; }

 private:
  unsigned status_ = 0;
};

class HttpClient {
 public:
  // Throws corvantis::Error when an extra root certificate cannot be read.
  HttpClient(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request; any status is a response. Throws corvantis::Error when no response
  // arrives (resolution, connection, TLS, timeout), ResponseBodyError when the body cannot be
  // read whole (it exceeds the cap, the time runs out, the connection breaks).
  boost::asio::awaitable<HttpResponse> send(HttpRequest request);

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

// The standard reason phrase of a status code ("Not Found"); empty for codes without one.
std::string_view reason_phrase(unsigned status);
// "404 Not Found"; a code without a phrase reads "599 <unknown status code>".
std::string status_text(unsigned status);

// application/x-www-form-urlencoded text of the pairs.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace corvantis::http
