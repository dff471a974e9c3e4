/*
 * Checks which client or refusal each combination of settings leads to. `select` reduces the
 * result to a short string, so the table can list settings next to the expected word or the full
 * 503 text. The failure to build a GigaChat client has its own test, because its message varies
 * and it needs special endpoints.
 */
#include "llm/selection.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "llm/openai_clients.hpp"

namespace corvantis::llm {
namespace selection_test {

AiAssistantProviderConfig enabled(std::string provider) {
  AiAssistantProviderConfig c;
  c.enabled = true;
  c.provider = std::move(provider);
  return c;
}

// "503 <text>", "500", or the class of the client built.
std::string select(const AiAssistantProviderConfig& config) {
  // Never run: choosing a provider does no I/O, so an executor is enough. It outlives the client
  // in `r`, which is declared after it.
  boost::asio::io_context io;
  auto r = select_assistant_provider(config, io.get_executor());
  if (!r) {
    // The text is added for a 503 only; a 500 message contains a correlation id and could not be
    // matched exactly.
    return std::to_string(static_cast<int>(r.error().status)) +
           (r.error().status == http::Status::service_unavailable ? " " + r.error().message : "");
  }
  if (dynamic_cast<GigaChatClient*>(r->get())) return "gigachat";
  if (dynamic_cast<OpenRouterClient*>(r->get())) return "openrouter";
  if (dynamic_cast<SelfHostedClient*>(r->get())) return "self_hosted";
  return "?";
}

TEST(ProviderSelection, Table) {
  const std::string off = "503 ИИ-ассистент выключен — настройте его на странице настроек (admin)";
  const std::string giga = "503 не настроены client_id/client_secret провайдера ИИ-ассистента (GigaChat)";
  const std::string router = "503 не настроены api key/модель провайдера ИИ-ассистента (OpenRouter)";
  const std::string self = "503 не настроены base URL/модель провайдера ИИ-ассистента (self-hosted)";
  struct Case {
    std::string name;
    AiAssistantProviderConfig config;
    std::string expected;
  };
  std::vector<Case> cases;
  // Takes the settings by value, so each case keeps a snapshot and the blocks below can go on
  // changing the same `c` one field at a time.
  auto add = [&](std::string name, AiAssistantProviderConfig c, std::string expected) {
    cases.push_back({std::move(name), std::move(c), std::move(expected)});
  };
  add("defaults", AiAssistantProviderConfig{}, off);
  {
    // The OpenRouter settings are complete here, so the switch alone causes the refusal.
    auto c = enabled("openrouter");
    c.enabled = false;
    c.openrouter_api_key = "k";
    c.openrouter_model = "m";
    add("off whatever else", c, off);
  }
  // The provider word is left at its default, and the GigaChat refusal shows which one that is.
  add("enabled, nothing set: the default provider", [] {
    AiAssistantProviderConfig c;
    c.enabled = true;
    return c;
  }(), giga);
  {
    auto c = enabled("gigachat");
    c.client_id = "id";
    add("gigachat without secret", c, giga);
    c.client_secret = "";
    add("gigachat with an empty secret", c, giga);
    c.client_secret = "s";
    c.client_id = "";
    add("gigachat without id", c, giga);
    c.client_id = " ";
    add("gigachat with a blank id counts as set", c, "gigachat");
    c.client_scope = "";
    add("gigachat with an empty scope", c, "gigachat");
  }
  {
    auto c = enabled("openrouter");
    c.openrouter_model = "m";
    add("openrouter without key", c, router);
    c.openrouter_api_key = "";
    add("openrouter with an empty key", c, router);
    c.openrouter_api_key = " ";
    add("openrouter with a key of one space", c, "openrouter");
    c.openrouter_model = "";
    add("openrouter without model", c, router);
  }
  {
    auto c = enabled("self_hosted");
    c.self_hosted_api_key = "k";
    c.self_hosted_model = "m";
    add("self-hosted without URL", c, self);
    c.self_hosted_base_url = "http://127.0.0.1:8080/v1/chat/completions";
    add("self-hosted", c, "self_hosted");
    // Accepted here, while an empty OpenRouter key is refused: a self-hosted server may need no
    // key.
    c.self_hosted_api_key = "";
    add("self-hosted with an empty key", c, "self_hosted");
    c.self_hosted_model = "";
    add("self-hosted without model", c, self);
  }
  add("capitals", enabled("GigaChat"), "503 неизвестный провайдер ИИ-ассистента: 'GigaChat'");
  add("trailing space", enabled("openrouter "), "503 неизвестный провайдер ИИ-ассистента: 'openrouter '");
  add("empty", enabled(""), "503 неизвестный провайдер ИИ-ассистента: ''");
  for (const auto& c : cases) EXPECT_EQ(select(c.config), c.expected) << c.name;
}

TEST(ProviderSelection, AGigaChatClientThatCannotBeBuiltIsAnInternalError) {
  auto c = enabled("gigachat");
  c.client_id = "id";
  c.client_secret = "secret";
  boost::asio::io_context io;
  ProviderEndpoints endpoints;
  // The PEM frame is well formed but its content is not a certificate, so the GigaChat constructor
  // throws although id and secret are set.
  endpoints.gigachat.extra_roots = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
  auto r = select_assistant_provider(c, io.get_executor(), endpoints);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, http::Status::internal_server_error);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test; the id
  // that follows is different each time.
  EXPECT_EQ(r.error().message.rfind("internal server error (correlation id: ", 0), 0u) << r.error().message;
}

}  // namespace selection_test
}  // namespace corvantis::llm
