/*
 * Turns the stored settings into a ready chat client or an error answer. The `enabled` switch is
 * tested first, then the provider word picks a branch, which checks the fields that provider needs
 * before it builds anything. Missing settings and unknown words leave through `refuse` as a 503
 * with text for the administrator.
 */
#include "llm/selection.hpp"

#include "core/error.hpp"
#include "llm/openai_clients.hpp"

namespace corvantis::llm {

namespace {

std::unexpected<http::ApiError> refuse(std::string_view text) {
  return std::unexpected(http::ApiError{http::Status::service_unavailable, std::string(text)});
}

// Absent and empty both count as not set; a single space counts as set, since nothing is trimmed.
bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::expected<std::unique_ptr<LlmClient>, http::ApiError> select_assistant_provider(
    const AiAssistantProviderConfig& config, boost::asio::any_io_executor executor, ProviderEndpoints endpoints) {
  if (!config.enabled) return refuse("ИИ-ассистент выключен — настройте его на странице настроек (admin)");
  const std::string& provider = config.provider;
  if (provider == "gigachat") {
    if (!set(config.client_secret) || config.client_id.empty())
      return refuse("не настроены client_id/client_secret провайдера ИИ-ассистента (GigaChat)");
    std::string scope = config.client_scope.empty() ? std::string("GIGACHAT_API_PERS") : config.client_scope;
    // This constructor can throw, for instance on an unreadable extra root certificate; the
    // failure becomes a 500 answer here and does not reach the caller as an exception.
    try {
      return std::make_unique<GigaChatClient>(std::move(executor), config.client_id, Secret(*config.client_secret),
                                              std::move(scope), std::move(endpoints.gigachat));
    } catch (const Error& e) {
      return std::unexpected(http::internal_error(e));
    }
  }
  if (provider == "openrouter") {
    if (!set(config.openrouter_api_key) || config.openrouter_model.empty())
      return refuse("не настроены api key/модель провайдера ИИ-ассистента (OpenRouter)");
    return std::make_unique<OpenRouterClient>(std::move(executor), Secret(*config.openrouter_api_key),
                                              config.openrouter_model);
  }
  if (provider == "self_hosted") {
    if (config.self_hosted_base_url.empty() || config.self_hosted_model.empty())
      return refuse("не настроены base URL/модель провайдера ИИ-ассистента (self-hosted)");
    std::optional<Secret> key;
    // The key is optional for this provider, so an empty one leaves `key` without a value and is
    // no ground for refusal.
    if (set(config.self_hosted_api_key)) key = Secret(*config.self_hosted_api_key);
    return std::make_unique<SelfHostedClient>(std::move(executor), config.self_hosted_base_url, std::move(key),
                                              config.self_hosted_model);
  }
  return refuse("неизвестный провайдер ИИ-ассистента: '" + provider + "'");
}

}  // namespace corvantis::llm
