// The assistant's catalogue against the process's own route table: every tool reaches a route
// with its method, behind that route's layer, through the in-process application that
// build_app binds.
#include <gtest/gtest.h>

#include "assistant/tool_runner.hpp"
#include "auth/store.hpp"
#include "db/test_support.hpp"
#include "migration/test_support.hpp"
#include "web/routes.hpp"

namespace corvantis::web {
namespace assistant_tools_test {

TEST(AssistantTools, EveryToolReachesItsRouteAndNeedsASession) {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  AppState state;
  state.auth = db::testing::run(io, [&]() -> db::awaitable<std::shared_ptr<auth::SqlAuthStore>> {
    auto db = co_await migration::testing::connect_migrated_sqlite(dir.path / "a.db");
    state.discovery_configs = config_store::SqlDiscoveryConfigStore::create(db, nullptr);
    co_return std::make_shared<auth::SqlAuthStore>(db);
  });
  state.in_process = std::make_shared<http::InProcessApp>();
  const auto app = build_app(state, true, false);
  ASSERT_TRUE(state.in_process->bound());

  const auto catalogue = assistant::build_tool_catalogue();
  const assistant::ToolEnvironment env{state.in_process, state.discovery_configs};
  const http::Fields no_session;
  json::Object arguments;
  for (const char* name : {"id", "kind", "name", "device_id", "device_a", "device_b"})
    arguments.emplace(name, json::Value("7d3f0a52-2c1e-4f3b-9b7a-0d6f2b1c9e01"));
  const json::Value args(std::move(arguments));
  for (const auto& tool : catalogue) {
    // A 404 or 405 here means the catalogue and the route table disagree.
    const auto result = db::testing::run(io, [&]() -> boost::asio::awaitable<assistant::ToolResult> {
      assistant::ToolResult r = co_await assistant::execute_tool_call(env, no_session, tool, args, false);
      co_return r;
    });
    EXPECT_EQ(result.status, 401) << tool.name;
    EXPECT_EQ(json::write(result.body), R"({"raw":"not logged in"})") << tool.name;
  }
}

}  // namespace assistant_tools_test
}  // namespace corvantis::web
