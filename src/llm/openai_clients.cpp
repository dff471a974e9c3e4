/*
 * Sends chat requests to two OpenAI-compatible services, one at a configured address with an
 * optional key and one that always has a key. Each client builds its body and headers from its own
 * fields, then hands the request to one shared coroutine, which sends it, checks the status and
 * reads the reply. Every failure found there is thrown as an Error that names the provider.
 */
#include "llm/openai_clients.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::llm {

namespace {

// One exchange: the HTTP client's own failures pass unchanged; the body is read whole and
// decoded before the status is looked at.
boost::asio::awaitable<ChatReply> exchange(http::HttpClient& client, OpenAiProvider provider, http::HttpRequest request) {
  auto response = co_await client.send(std::move(request));
  // Decoding comes first so that an error answer can be quoted as valid UTF-8 too, whatever bytes
  // it held.
  const std::string body = text::to_utf8_lossy(response.body);
  // Any 2xx status goes on to the reader; redirects that arrive here count as failures.
  if (response.status < 200 || response.status > 299) {
    throw Error(fmt::format("{} chat completions returned HTTP {}: {}", provider_word(provider),
                            http::status_text(response.status), body));
  }
  auto reply = read_chat_reply(provider, response.status, body);
  if (!reply) throw Error(std::move(reply.error()));
  co_return std::move(*reply);
}

}  // namespace

http::ClientOptions provider_http_options(std::vector<std::string> extra_roots) {
  http::ClientOptions o;
  o.extra_root_certificates = std::move(extra_roots);
  // Connecting gets a short limit, while the overall limit of five minutes leaves room for a slow
  // model.
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(300);
  return o;
}

// An empty key is stored as no key, so chat needs a single check and does not send a bare "Bearer
// ".
SelfHostedClient::SelfHostedClient(boost::asio::any_io_executor executor, std::string base_url,
                                   std::optional<Secret> api_key, std::string model, http::ClientOptions options)
    : base_url_(std::move(base_url)),
      api_key_(api_key && !api_key->empty() ? std::move(api_key) : std::nullopt),
      model_(std::move(model)),
      http_(std::make_shared<http::HttpClient>(std::move(executor), std::move(options))) {}

boost::asio::awaitable<ChatReply> SelfHostedClient::chat(std::vector<ChatMessage> messages, std::vector<ToolSpec> tools) {
  http::HttpRequest request("POST", base_url_);
  request.json_body(chat_request_body(model_, messages, tools));
  if (api_key_) request.header("Authorization", "Bearer " + api_key_->expose());
  // Awaiting here keeps this coroutine suspended, and its frame alive, until the exchange ends.
  co_return co_await exchange(*http_, OpenAiProvider::self_hosted, std::move(request));
}

OpenRouterClient::OpenRouterClient(boost::asio::any_io_executor executor, Secret api_key, std::string model,
                                   http::ClientOptions options, std::string endpoint)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      endpoint_(std::move(endpoint)),
      http_(std::make_shared<http::HttpClient>(std::move(executor), std::move(options))) {}

boost::asio::awaitable<ChatReply> OpenRouterClient::chat(std::vector<ChatMessage> messages, std::vector<ToolSpec> tools) {
  http::HttpRequest request("POST", endpoint_);
  request.json_body(chat_request_body(model_, messages, tools));
  // Sent without a check, since this client's key is not optional.
  request.header("Authorization", "Bearer " + api_key_.expose());
  request.header("X-Title", "corvantis");
  co_return co_await exchange(*http_, OpenAiProvider::openrouter, std::move(request));
}

}  // namespace corvantis::llm
