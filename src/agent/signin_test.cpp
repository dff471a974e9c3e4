// Sign-in through the running process: the first administrator provisioned from the
// environment once, the password change it must make, and the route layers in front of every
// gated route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"

namespace corvantis::agent {
namespace signin_test {

using ::testing::HasSubstr;
using testing::AgentOptions;
using testing::RunningAgent;

std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-signin-" + name + "-");
}

TEST(SignIn, FirstAdministratorChangesItsPasswordThenPassesTheLayers) {
  db::testing::TempDir dir;
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + (dir.path / "main.db").string() + "\"\n";
  {  // No user and no password in the environment: the start names its step.
    AgentOptions options{storage, {{"CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD", ""}}};
    RunningAgent agent(run_dir("unset"), options);
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(agent.err().rfind("FATAL: provisioning the first-run administrator\n\nCaused by:\n", 0), 0u) << agent.err();
  }
  {
    RunningAgent agent(run_dir("first"), {storage});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    EXPECT_THAT(agent.out(), HasSubstr("created the provisioned first-run administrator"));
    EXPECT_THAT(agent.out(), ::testing::Not(HasSubstr(testing::kTestAdminPassword)));

    const auto login = agent.request("POST", "/api/auth/login", "",
                                     R"({"username":"admin","password":"first-admin-password"})");
    ASSERT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login;
    EXPECT_THAT(login, HasSubstr("corvantis_session="));
    const std::string token = token_of(login);
    ASSERT_EQ(token.size(), 64u) << login;

    const auto held = agent.request("GET", "/api/users", token, "");
    EXPECT_EQ(held.rfind("HTTP/1.1 403", 0), 0u) << held;
    EXPECT_EQ(body_of(held), "password change required — PUT /api/auth/password");
    const auto changed = agent.request("PUT", "/api/auth/password", token,
                                       R"({"current_password":"first-admin-password","new_password":"a-better-password"})");
    EXPECT_EQ(changed.rfind("HTTP/1.1 204", 0), 0u) << changed;

    const std::string fresh = token_of(agent.request("POST", "/api/auth/login", "",
                                                     R"({"username":"admin","password":"a-better-password"})"));
    ASSERT_EQ(fresh.size(), 64u);
    const auto users = agent.request("GET", "/api/users", fresh, "");
    EXPECT_EQ(users.rfind("HTTP/1.1 200", 0), 0u) << users;
    EXPECT_THAT(body_of(users), HasSubstr(R"("username":"admin","is_admin":true,"must_change_password":false)"));
    // An area route answers through its layer once the password is changed.
    const auto synced = agent.request("POST", "/api/profiles/core/sync-devices", fresh, "");
    EXPECT_EQ(synced.rfind("HTTP/1.1 200", 0), 0u) << synced;
    EXPECT_EQ(body_of(synced), R"({"devices_synced":0})");
    // The role creation is journalled with its action text.
    const auto role = agent.request("POST", "/api/roles", fresh, R"({"name":"ops","permissions":{"devices":"read"}})");
    EXPECT_EQ(role.rfind("HTTP/1.1 200", 0), 0u) << role;
    const auto journal = agent.request("GET", "/api/journal", fresh, "");
    EXPECT_THAT(body_of(journal), HasSubstr("Создана роль"));
  }
  {  // A database with a user: the variable is not read, even when it is invalid.
    AgentOptions options{storage, {{"CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD", "short"}}};
    RunningAgent agent(run_dir("again"), options);
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    EXPECT_THAT(agent.out(), ::testing::Not(HasSubstr("created the provisioned first-run administrator")));
  }
}

}  // namespace signin_test
}  // namespace corvantis::agent
