// The assistant's conversation endpoints through the running process: each user's own
// conversations, the default title, the settings change and the messages list, behind the
// user layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"

namespace corvantis::agent {
namespace assistant_test {

using ::testing::HasSubstr;
using testing::RunningAgent;

// Runs a real agent process on a throwaway SQLite file and drives the conversation endpoints over
// HTTP as two logged-in users, admin and bob. Admin creates conversations from a table of bodies,
// and the id of the last one then carries the rest of the test: bob tries it and is refused, admin
// changes its setting and reads its empty message list. The steps share one database, so later
// expectations, such as the number of conversations listed, depend on what the earlier requests
// stored.
TEST(AssistantConversations, EachUserSeesAndChangesOnlyTheirOwn) {
  // Declared before the agent so that it outlives it: locals are destroyed in reverse order, and
  // the agent's database file lies in this directory.
  db::testing::TempDir dir;
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + (dir.path / "main.db").string() + "\"\n";
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-assistant-"), {storage});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string first = login(agent, "admin", testing::kTestAdminPassword);
  ASSERT_EQ(status_of(agent.request("PUT", "/api/auth/password", first,
                                    R"({"current_password":"first-admin-password","new_password":"admin-password-2"})")),
            "HTTP/1.1 204 No Content");
  const std::string admin = login(agent, "admin", "admin-password-2");
  ASSERT_EQ(status_of(agent.request("POST", "/api/users", admin, R"({"username":"bob","password":"bob-password-1"})")),
            "HTTP/1.1 200 OK");
  const std::string bob = login(agent, "bob", "bob-password-1");
  // A failed login has to stop the test here, or bob's later requests would be refused for lack of
  // a session rather than for ownership.
  ASSERT_EQ(bob.size(), 64u);

  // Without a session the layer answers first.
  const auto anonymous = agent.request("GET", "/api/assistant/conversations");
  EXPECT_EQ(status_of(anonymous), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(body_of(anonymous), "not logged in");

  struct Create {
    std::string body, status, title;
  };
  // The blank title is JSON-escaped inside a raw string, so the server decodes a space, a tab, a
  // no-break space and an ideographic space, and still picks the default. The last title shows
  // that a non-blank one keeps its outer spaces. That row must stay last, because the list check
  // below expects its title at the front.
  const std::vector<Create> creates = {
      {"{}", "HTTP/1.1 200 OK", "Новый чат"},
      {R"({"title":null})", "HTTP/1.1 200 OK", "Новый чат"},
      {R"({"title":" \t\u00a0\u3000"})", "HTTP/1.1 200 OK", "Новый чат"},
      {"[]", "HTTP/1.1 200 OK", "Новый чат"},
      {R"({"title":"  two words "})", "HTTP/1.1 200 OK", "  two words "},
  };
  std::string newest;
  for (const auto& c : creates) {
    const auto answer = agent.request("POST", "/api/assistant/conversations", admin, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.body << "\n" << answer;
    const auto json = body_of(answer);
    EXPECT_EQ(member(json, "title"), c.title) << c.body;
    // The closing brace in the pattern also pins the flag as the object's last field.
    EXPECT_THAT(json, HasSubstr(R"("auto_approve_writes":false})"));
    EXPECT_EQ(member(json, "created_at"), member(json, "updated_at"));
    newest = member(json, "id");
  }
  const auto refused = agent.request("POST", "/api/assistant/conversations", admin, R"({"title":7})");
  EXPECT_EQ(status_of(refused), "HTTP/1.1 422 Unprocessable Entity");
  EXPECT_THAT(body_of(refused), HasSubstr("title: invalid type: integer `7`, expected a string"));

  const auto mine = body_of(agent.request("GET", "/api/assistant/conversations", admin, ""));
  EXPECT_EQ(member(mine, "id"), newest) << "newest first: " << mine;
  EXPECT_EQ(member(mine, "title"), "  two words ");
  // One owner field is counted per listed conversation. Five creations succeeded, so a total of
  // five also proves that the refused title 7 stored nothing.
  std::size_t count = 0;
  for (auto at = mine.find("\"owner_user_id\""); at != std::string::npos; at = mine.find("\"owner_user_id\"", at + 1)) ++count;
  EXPECT_EQ(count, creates.size());
  EXPECT_EQ(body_of(agent.request("GET", "/api/assistant/conversations", bob, "")), "[]");

  // Another user's conversation answers like a missing one.
  const std::string settings = "/api/assistant/conversations/" + newest;
  // The first two rows use admin's real conversation, the last two a well-formed id that was not
  // created here. The PUT bodies are valid, so the 404 cannot come from the body.
  for (const auto& [path, method, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {settings, "PUT", R"({"auto_approve_writes":true})"},
           {settings + "/messages", "GET", ""},
           {"/api/assistant/conversations/7d1c9e5e-0000-4000-8000-000000000000", "PUT", R"({"auto_approve_writes":true})"},
           {"/api/assistant/conversations/7d1c9e5e-0000-4000-8000-000000000000/messages", "GET", ""}}) {
    const auto answer = agent.request(method, path, bob, body);
    EXPECT_EQ(status_of(answer), "HTTP/1.1 404 Not Found") << method << " " << path;
    EXPECT_EQ(body_of(answer), "conversation not found");
  }
  // A malformed id is refused before the body is looked at.
  const auto malformed = agent.request("PUT", "/api/assistant/conversations/nope", admin, "{");
  EXPECT_EQ(status_of(malformed), "HTTP/1.1 400 Bad Request");
  EXPECT_THAT(body_of(malformed), HasSubstr("Invalid URL"));
  const auto empty = agent.request("PUT", settings, admin, "{}");
  EXPECT_EQ(status_of(empty), "HTTP/1.1 422 Unprocessable Entity");
  EXPECT_THAT(body_of(empty), HasSubstr("missing field `auto_approve_writes`"));

  const auto changed = body_of(agent.request("PUT", settings, admin, R"({"auto_approve_writes":true})"));
  EXPECT_EQ(member(changed, "id"), newest);
  EXPECT_THAT(changed, HasSubstr(R"("auto_approve_writes":true})"));
  // Equal times after the change mean that switching the setting does not move updated_at.
  EXPECT_EQ(member(changed, "created_at"), member(changed, "updated_at"));
  // Reads the flag back through the list to show it was stored, not just echoed in the PUT answer.
  EXPECT_THAT(body_of(agent.request("GET", "/api/assistant/conversations", admin, "")),
              HasSubstr(R"("auto_approve_writes":true})"));

  const auto messages = agent.request("GET", settings + "/messages", admin, "");
  EXPECT_EQ(status_of(messages), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(messages), "[]");
  // Nothing here is journalled.
  EXPECT_THAT(body_of(agent.request("GET", "/api/journal", admin, "")), ::testing::Not(HasSubstr("assistant")));
}

}  // namespace assistant_test
}  // namespace corvantis::agent
