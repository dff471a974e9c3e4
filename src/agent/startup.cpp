#include "agent/startup.hpp"

#include "bootstrap/config.hpp"
#include "core/error.hpp"
#include "http/dashboard.hpp"
#include "http/pipeline.hpp"
#include "logging/log.hpp"

namespace corvantis::agent {

namespace {

constexpr const char* kTarget = "corvantis_agent";

}  // namespace

boost::asio::awaitable<void> async_main(StartupProgress& progress) {
  // The context names the default file whatever CONFIG_FILE says; the cause names the path.
  const bootstrap::Config config = with_context("loading config.toml", [] { return bootstrap::Config::load(); });

  progress.logging = logging::init_logging(config.logging);

  if (!config.server.enable_rest && !config.server.enable_webui) {
    CORVANTIS_LOG_WARN(kTarget,
                       "server.enable_rest and server.enable_webui are both false \xE2\x80\x94 the HTTP server "
                       "will start but respond to nothing (no REST API, no dashboard); there is no way to "
                       "interact with this corvantis-agent process until at least one is re-enabled in "
                       "config.toml and the process is restarted");
  }

  // The REST routes come with the stores; until then the API answers from its fallback.
  std::optional<http::Router> api;
  if (config.server.enable_rest) api.emplace();
  co_await http::run_dashboard(config.server, http::assemble_app(std::move(api), config.server.enable_webui));
}

}  // namespace corvantis::agent
