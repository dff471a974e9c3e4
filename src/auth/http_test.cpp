// The layers and the sign-in endpoints, driven through a router in process over a real
// SQLite auth store.
#include <gtest/gtest.h>

#include <vector>

#include "auth/admin_endpoints.hpp"
#include "auth/endpoints.hpp"
#include "auth/layers.hpp"
#include "db/test_support.hpp"
#include "http/router.hpp"
#include "journal/store.hpp"
#include "migration/test_support.hpp"

namespace corvantis::auth {
namespace http_test {

using db::testing::run;

// A router over a fresh SQLite store, with each journal hand-off kept in order of arrival. Members
// are destroyed in reverse, so the router and the store go before the temporary directory and the
// io_context they depend on. The recorder captures this, so a Fixture must stay where it was
// built.
struct Fixture {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  std::shared_ptr<SqlAuthStore> store;
  // One limiter serves all logins of a test, so failed attempts add up across calls.
  std::shared_ptr<LoginRateLimiter> limiter = std::make_shared<LoginRateLimiter>(bootstrap::LoginRateLimitConfig{});
  std::vector<JournalHandOff> journal;
  http::Router router;

  Fixture() {
    // The store is assigned inside the coroutine, so this run must finish before s copies the
    // handle below; an earlier copy would be null.
    run(io, [&]() -> db::awaitable<void> {
      auto db = co_await migration::testing::connect_migrated_sqlite(tmp.path / "auth.db");
      store = std::make_shared<SqlAuthStore>(db, std::make_shared<PasswordHasher>(1));
    });
    JournalRecorder record = [this](JournalHandOff e) -> boost::asio::awaitable<void> {
      journal.push_back(std::move(e));
      co_return;
    };
    // Attaches journal details as a real write handler would, which lets a test check that the
    // gate carries them through to the recorder.
    auto ok = [](http::Request) -> boost::asio::awaitable<http::Response> {
      http::Response r(http::Status::ok, "text/plain", "done");
      r.journal() = http::JournalDetails{std::string("thing"), std::nullopt};
      co_return r;
    };
    // Stands for a write that passes the gate and then fails, to show that such a write leaves no
    // journal entry.
    auto missing = [](http::Request) -> boost::asio::awaitable<http::Response> {
      co_return http::Response(http::Status::not_found, "text/plain", "no such thing");
    };
    AuthStoreHandle s = store;
    // Adapts a two-argument endpoint to the router's one-argument handler. Each handler holds its
    // own copy of s and so shares ownership of the store.
    auto bind = [s](auto f) { return [s, f](http::Request r) { return f(s, std::move(r)); }; };
    // Written out by hand because login also takes the limiter, which bind does not pass.
    router.route("/api/auth/login", http::MethodRouter().post([s, l = limiter](http::Request r) {
      return login(s, l, std::move(r));
    }));
    router.route("/api/auth/logout", http::MethodRouter().post([s](http::Request r) { return logout(s, std::move(r)); }));
    router.route("/api/auth/me", http::MethodRouter().get([s](http::Request r) { return me(s, std::move(r)); }));
    router.route("/api/auth/password",
                 http::MethodRouter().put([s](http::Request r) { return change_password(s, std::move(r)); }));
    // The one route behind the area gate. The cases below expect read access to devices to be
    // enough for GET, while PUT and DELETE need write access.
    router.route("/api/devices/:id", http::MethodRouter().get(ok).put(ok).del(missing).layer(
                                         area_permission_gate(s, record, Domain::Devices)));
    router.route("/api/roles", http::MethodRouter().get(bind(list_roles)).post(bind(create_role)).layer(permission_gate(s, record)));
    router.route("/api/users", http::MethodRouter().get(bind(list_users)).post(bind(create_user)).layer(permission_gate(s, record)));
    router.route("/api/users/:id", http::MethodRouter().del(bind(delete_user)).layer(permission_gate(s, record)));
    router.route("/api/users/:id/password", http::MethodRouter().put(bind(reset_user_password)).layer(permission_gate(s, record)));
    router.route("/api/users/:id/admin", http::MethodRouter().put(bind(set_user_admin)).layer(permission_gate(s, record)));
    router.route("/api/users/:id/role", http::MethodRouter().put(bind(set_user_role)).layer(permission_gate(s, record)));
    router.route("/api/roles/:id", http::MethodRouter().get(bind(get_role)).put(bind(update_role)).del(bind(delete_role)).layer(permission_gate(s, record)));
    // No domain is passed to this gate, yet the journal is expected to say ai_assistant, so the
    // gate has to work the domain out from the request.
    router.route("/api/settings/ai-assistant", http::MethodRouter().put(ok).layer(permission_gate(s, record)));
    // This gate gets no recorder, so a successful POST here leaves nothing in the journal.
    router.route("/api/assistant/conversations", http::MethodRouter().post(ok).layer(user_gate(s)));
  }

  // Sends one request through the router and waits for its answer. An empty token sends no
  // authorization header and an empty body sends no content type, so the defaults give an
  // anonymous request without a body.
  http::Response call(http::Verb method, std::string target, std::string token = {}, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r(method, target);
    if (!token.empty()) r.message.set("authorization", "Bearer " + token);
    if (!body.empty()) {
      r.message.set("content-type", "application/json");
      r.message.body() = body;
    }
    // Applied last, and set() replaces a field of the same name, so a test can override the
    // headers chosen above.
    for (auto& [k, v] : headers) r.message.set(k, v);
    // The lambda captures r and router by reference, which holds because run() returns only when
    // the coroutine is done.
    return run(io, [&]() -> boost::asio::awaitable<http::Response> { co_return co_await router.handle(std::move(r)); });
  }

  // Name and password are pasted into the JSON unescaped, so they must contain no quotes or
  // backslashes.
  std::string login_token(const std::string& name, const std::string& password) {
    auto r = call(http::Verb::post, "/api/auth/login", {}, R"({"username":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status(), http::Status::ok) << r.body();
    const auto body = std::string(r.body());
    // 9 is the length of the text "token":" with its quotes, so start lands on the first of the
    // token's 64 characters. EXPECT_EQ does not stop the function, so after a failed login the
    // returned text is no token.
    const auto start = body.find("\"token\":\"") + 9;
    return body.substr(start, 64);
  }

  // The password is derived from the name, root giving root-password, and the login_token calls
  // rely on that. Users made here go straight to the store and so never show up in the journal.
  db::Uuid user(const std::string& name, bool admin, bool must_change, std::optional<db::Uuid> role = std::nullopt) {
    return run(io, [&]() -> db::awaitable<db::Uuid> {
      auto u = co_await store->create_user(name, name + "-password", admin, must_change, role);
      co_return u.id;
    });
  }
  db::Uuid role(Permissions p) {
    return run(io, [&]() -> db::awaitable<db::Uuid> {
      // The name comes from the number of permissions, one entry giving role1 and two giving
      // role2. Two roles of equal size in one test would ask for the same name.
      auto r = co_await store->create_role("role" + std::to_string(p.size()), p);
      co_return r.id;
    });
  }
};

// Follows one account from first login to logout. The steps build on each other: the first token
// must survive the refused password changes and die with the accepted one.
TEST(AuthEndpoints, LoginMeLogoutAndPasswordChange) {
  Fixture f;
  f.user("admin", true, true);
  // Blanks around the name are ignored; the password is taken as sent.
  auto bad = f.call(http::Verb::post, "/api/auth/login", {}, R"({"username":"admin","password":"admin-password "})");
  EXPECT_EQ(bad.status(), http::Status::unauthorized);
  EXPECT_EQ(bad.body(), "invalid username or password");
  auto good = f.call(http::Verb::post, "/api/auth/login", {}, R"({"username":"  admin ","password":"admin-password"})");
  ASSERT_EQ(good.status(), http::Status::ok) << good.body();
  const std::string body(good.body());
  EXPECT_TRUE(body.starts_with(R"({"token":")")) << body;
  // The match starts after the id, whose value differs on each run. Of the three closing braces
  // the first ends the empty permissions, the second the user and the third the whole answer.
  EXPECT_NE(body.find(R"(,"username":"admin","is_admin":true,"must_change_password":true,"role_id":null,"role_name":null,"permissions":{}}})"),
            std::string::npos)
      << body;
  // The prefix {"token":" checked above is 10 characters long, so the token starts at index 10.
  const std::string token = body.substr(10, 64);
  EXPECT_EQ(good.header("set-cookie"), "corvantis_session=" + token + "; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=604800");

  // A user who must change the password may still use the sign-in endpoints, nothing else.
  EXPECT_EQ(f.call(http::Verb::get, "/api/auth/me", token).status(), http::Status::ok);
  // The account is an administrator, so only the pending password change can be the reason for the
  // 403.
  auto blocked = f.call(http::Verb::get, "/api/users", token);
  EXPECT_EQ(blocked.status(), http::Status::forbidden);
  EXPECT_EQ(blocked.body(), "password change required — PUT /api/auth/password");
  // No authorization header is sent, so the token must be found in the cookie header, behind an
  // unrelated cookie.
  auto cookie_me = f.call(http::Verb::get, "/api/auth/me", {}, {}, {{"cookie", "a=b; corvantis_session=" + token}});
  EXPECT_EQ(cookie_me.status(), http::Status::ok);

  // The current password is right, so the request gets as far as the length check, where seven
  // characters are one too few.
  auto short_pw = f.call(http::Verb::put, "/api/auth/password", token,
                         R"({"current_password":"admin-password","new_password":"1234567"})");
  EXPECT_EQ(short_pw.status(), http::Status::bad_request);
  EXPECT_EQ(short_pw.body(), "password must contain at least 8 characters");
  // Here the new password is acceptable and only the current one is wrong. The change further down
  // still uses the same token, so a refusal must not end the session.
  auto wrong = f.call(http::Verb::put, "/api/auth/password", token, R"({"current_password":"nope","new_password":"12345678"})");
  EXPECT_EQ(wrong.status(), http::Status::unauthorized);
  EXPECT_EQ(wrong.body(), "current password is incorrect");
  // A malformed body is refused before the session is looked at.
  auto malformed = f.call(http::Verb::put, "/api/auth/password", {}, R"({"current_password":"x"})");
  // No token is sent either, so a session check made first would have answered 401 instead of 422.
  EXPECT_EQ(malformed.status(), http::Status::unprocessable_entity) << malformed.body();
  EXPECT_EQ(f.call(http::Verb::put, "/api/auth/password", token,
                   R"({"current_password":"admin-password","new_password":"12345678"})")
                .status(),
            http::Status::no_content);
  // The change ended the very session that asked for it. A token that is sent but no longer known
  // gets this text, whereas sending none gives "not logged in".
  auto old = f.call(http::Verb::get, "/api/auth/me", token);
  EXPECT_EQ(old.status(), http::Status::unauthorized);
  EXPECT_EQ(old.body(), "invalid or expired session");

  const std::string fresh = f.login_token("admin", "12345678");
  // The same path answered 403 before, so changing the password must also have lifted the demand
  // to change it.
  EXPECT_EQ(f.call(http::Verb::get, "/api/users", fresh).status(), http::Status::ok);
  auto out = f.call(http::Verb::post, "/api/auth/logout", fresh);
  EXPECT_EQ(out.status(), http::Status::no_content);
  EXPECT_EQ(out.header("set-cookie"), "corvantis_session=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0");
  // The token is sent again in a header, which shows that logout removed the stored session and
  // did not merely clear the browser's cookie.
  EXPECT_EQ(f.call(http::Verb::get, "/api/auth/me", fresh).status(), http::Status::unauthorized);
  EXPECT_EQ(f.call(http::Verb::post, "/api/auth/logout").status(), http::Status::no_content);
  auto none = f.call(http::Verb::get, "/api/auth/me");
  EXPECT_EQ(none.body(), "not logged in");
}

TEST(AuthEndpoints, ThrottledLoginLooksLikeAWrongPassword) {
  Fixture f;
  f.user("ops", false, false);
  // Five failures use up what the default configuration allows. Calls made in process have no
  // peer, so they all count against the same name and the same unspecified address.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.call(http::Verb::post, "/api/auth/login", {}, R"({"username":"ops","password":"wrong-one"})").status(),
              http::Status::unauthorized);
  }
  // The password is right this time, so only the throttle can cause the refusal.
  auto r = f.call(http::Verb::post, "/api/auth/login", {}, R"({"username":"ops","password":"ops-password"})");
  EXPECT_EQ(r.status(), http::Status::unauthorized);
  EXPECT_EQ(r.body(), "invalid username or password");
}

TEST(RouteLayers, PermissionMatrixAndJournal) {
  Fixture f;
  f.user("root", true, false);
  // The two roles differ in size, one entry against two, which keeps their generated names apart.
  const auto readers = f.role({{Domain::Devices, PermissionLevel::Read}});
  const auto writers = f.role({{Domain::Devices, PermissionLevel::Write}, {Domain::Logs, PermissionLevel::Read}});
  f.user("reader", false, false, readers);
  f.user("writer", false, false, writers);
  f.user("norole", false, false);
  const auto root = f.login_token("root", "root-password");
  const auto reader = f.login_token("reader", "reader-password");
  const auto writer = f.login_token("writer", "writer-password");
  const auto norole = f.login_token("norole", "norole-password");
  using V = http::Verb;
  // Each row is one request with the answer it must get. Together the rows cover no token, a bad
  // token, an administrator, a reader, a writer and a user without a role. Their order matters for
  // the successful writes, because the journal is compared as a sequence afterwards.
  const struct {
    std::string token;
    V method;
    std::string path;
    http::Status status;
    std::string body;
  } cases[] = {
      {"", V::get, "/api/devices/1", http::Status::unauthorized, "not logged in"},
      {"nonsense", V::get, "/api/devices/1", http::Status::unauthorized, "invalid or expired session"},
      {root, V::put, "/api/devices/1", http::Status::ok, "done"},
      {reader, V::get, "/api/devices/1", http::Status::ok, "done"},
      {reader, V::head, "/api/devices/1", http::Status::ok, ""},
      {reader, V::put, "/api/devices/1", http::Status::forbidden, "requires write access to devices"},
      {reader, V::delete_, "/api/devices/1", http::Status::forbidden, "requires write access to devices"},
      {writer, V::delete_, "/api/devices/1", http::Status::not_found, "no such thing"},
      {norole, V::get, "/api/devices/1", http::Status::forbidden, "requires read access to devices"},
      {writer, V::get, "/api/users", http::Status::forbidden, "requires admin"},
      {norole, V::post, "/api/assistant/conversations", http::Status::ok, "done"},
      {"", V::post, "/api/assistant/conversations", http::Status::unauthorized, "not logged in"},
      {root, V::put, "/api/settings/ai-assistant", http::Status::ok, "done"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.path, c.token);
    EXPECT_EQ(r.status(), c.status) << c.path << " " << c.token;
    // The HEAD row checks the status only. Its 200 shows that HEAD is served by the GET handler
    // and that read access is enough for it.
    if (c.method != V::head) {
      EXPECT_EQ(r.body(), c.body) << c.path << " " << c.token;
    }
  }
  // Journalled: successful writes behind the administrator and area layers only.
  std::vector<std::string> seen;
  // Two rows qualify, both sent by root. The refused writes never reach a handler, the writer's
  // DELETE ends in 404, reads are not recorded, and neither the conversation POST nor the logins
  // pass a gate that has a recorder.
  for (const auto& e : f.journal) seen.push_back(e.username + " " + e.domain + " " + e.method + " " + e.pattern);
  EXPECT_EQ(seen, (std::vector<std::string>{"root devices PUT /api/devices/:id",
                                            "root ai_assistant PUT /api/settings/ai-assistant"}));
  // An assertion rather than an expectation, because indexing an empty vector below would be
  // undefined behaviour.
  ASSERT_FALSE(f.journal.empty());
  ASSERT_TRUE(f.journal[0].details.has_value());
  EXPECT_EQ(f.journal[0].details->object, "thing");

  // The writer's role allows this PUT, so it adds a new last entry. Were it refused, back() would
  // still be root's earlier entry, which came from a request without this header.
  f.call(V::put, "/api/devices/2", writer, {}, {{"x-corvantis-internal-caller", "assistant-auto"}});
  EXPECT_EQ(f.journal.back().internal_caller, "assistant-auto");
}

}  // namespace http_test
}  // namespace corvantis::auth

namespace corvantis::auth {
namespace http_test {

// A journal whose writes fail, used to show that the recorder absorbs the error.
class FailingJournal final : public journal::JournalStore {
 public:
  journal::awaitable<void> append(journal::JournalEntry) override {
    // The co_return after the throw is never reached, but it makes the function a coroutine, so
    // the error surfaces when the result is awaited and not at the call itself.
    throw Error("the journal database is gone");
    co_return;
  }
  // The test drives only append, so the other two operations simply give empty results.
  journal::awaitable<journal::JournalPage> query(journal::JournalFilter) override { co_return journal::JournalPage{}; }
  journal::awaitable<std::uint64_t> prune_before(journal::Timestamp) override { co_return 0; }
};

// The recorder writes the action text with the assistant suffix; a failing journal never
// changes the client's answer.
// The administration endpoints with their answers and journal details.
TEST(AdminEndpoints, UsersAndRoles) {
  // One long sequence in which later steps use the ids made by earlier ones, and the journal is
  // compared as a whole at the end.
  Fixture f;
  f.user("root", true, false);
  const auto root = f.login_token("root", "root-password");
  using V = http::Verb;
  // The name has blanks around it and the permissions are sent with devices first, so the answer
  // shows both the trimming and the sorting.
  auto created = f.call(V::post, "/api/roles", root, R"({"name":"  ops ","permissions":{"devices":"write","alerts":"read"}})");
  ASSERT_EQ(created.status(), http::Status::ok) << created.body();
  const std::string role_json(created.body());
  // The prefix {"id":" is 7 characters long and a UUID in text form has 36.
  const std::string role_id = role_json.substr(7, 36);
  EXPECT_EQ(role_json, R"({"id":")" + role_id + R"(","name":"ops","permissions":{"alerts":"read","devices":"write"}})");
  const struct {
    V method;
    std::string path;
    std::string body;
    http::Status status;
    std::string answer;
  } refusals[] = {
      {V::post, "/api/roles", R"({"name":"x","permissions":{"Alerts":"read"}})", http::Status::bad_request, "unknown domain 'Alerts'"},
      {V::post, "/api/roles", R"({"name":"x","permissions":{"alerts":"admin"}})", http::Status::bad_request, "unknown level 'admin'"},
      {V::post, "/api/roles", R"({"name":"ops"})", http::Status::bad_request, "role 'ops' is already taken"},
      {V::get, "/api/roles/00000000-0000-4000-8000-000000000000", "", http::Status::not_found, "no such role"},
      {V::post, "/api/users", R"({"username":"u","password":"1234567"})", http::Status::bad_request,
       "password must contain at least 8 characters"},
      {V::post, "/api/users", R"({"username":" root ","password":"12345678"})", http::Status::bad_request,
       "username 'root' is already taken"},
      {V::delete_, "/api/users/00000000-0000-4000-8000-000000000000", "", http::Status::not_found, "no such user"},
      {V::put, "/api/users/00000000-0000-4000-8000-000000000000/password", R"({"password":"short"})",
       http::Status::bad_request, "password must contain at least 8 characters"},
  };
  // None of these may change anything, and the journal check at the end would show a stray entry.
  // The role named ops is sent without permissions and is still refused for its name, so that
  // member is optional. The password reset names an unknown user but answers 400, so the password
  // is checked before the user is looked up.
  for (const auto& c : refusals) {
    auto r = f.call(c.method, c.path, root, c.body);
    EXPECT_EQ(r.status(), c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body(), c.answer) << c.path << " " << c.body;
  }
  // An id that is not a UUID is a bad request, unlike the well-formed but unknown ids above, which
  // give 404.
  EXPECT_EQ(f.call(V::delete_, "/api/users/not-a-uuid", root).status(), http::Status::bad_request);

  // The password has 8 characters, six of them Cyrillic, which makes 14 bytes in UTF-8. The two
  // flags are left out of the body, and the answer must show both as false.
  auto user = f.call(V::post, "/api/users", root, R"({"username":" viewer ","password":"пароль12","role_id":")" + role_id + R"("})");
  ASSERT_EQ(user.status(), http::Status::ok) << user.body();
  const std::string user_id = std::string(user.body()).substr(7, 36);
  EXPECT_NE(std::string(user.body()).find(R"("username":"viewer","is_admin":false,"must_change_password":false,"role_id":")"),
            std::string::npos);
  auto list = f.call(V::get, "/api/users", root);
  // The closing brace in the searched text pins role_name as the last member of a list entry.
  EXPECT_NE(std::string(list.body()).find(R"("role_id":")" + role_id + R"(","role_name":"ops"})"), std::string::npos) << list.body();

  // The flag is already false. The call still succeeds and is journalled, with equal old and new
  // values.
  EXPECT_EQ(f.call(V::put, "/api/users/" + user_id + "/admin", root, R"({"is_admin":false})").status(), http::Status::no_content);
  // Takes the role away from the user, so nobody holds it when it is deleted further down.
  EXPECT_EQ(f.call(V::put, "/api/users/" + user_id + "/role", root, R"({"role_id":null})").status(), http::Status::no_content);
  // Sends the role exactly as it stands. The write is journalled with the object alone, since
  // there is no difference to report.
  EXPECT_EQ(f.call(V::put, "/api/roles/" + role_id, root, R"({"name":"ops","permissions":{"alerts":"read","devices":"write"}})").status(),
            http::Status::no_content);
  // Only the name differs from the stored role, so the journal must list the name and leave the
  // permissions out.
  EXPECT_EQ(f.call(V::put, "/api/roles/" + role_id, root, R"({"name":"operators","permissions":{"alerts":"read","devices":"write"}})").status(),
            http::Status::no_content);
  EXPECT_EQ(f.call(V::delete_, "/api/roles/" + role_id, root).status(), http::Status::no_content);
  EXPECT_EQ(f.call(V::delete_, "/api/users/" + user_id, root).status(), http::Status::no_content);

  std::vector<std::string> seen;
  for (const auto& e : f.journal) {
    // Uses the route pattern and not the path, which keeps the random ids out of the expected
    // lines.
    std::string line = e.method + " " + e.pattern + " " + e.domain;
    if (e.details && e.details->object) line += " object=" + *e.details->object;
    if (e.details && e.details->details) line += " " + json::write(*e.details->details);
    seen.push_back(line);
  }
  // Eight writes succeeded and eight lines are expected; reads, refusals and logins add none. A
  // role change is told by role name, while creating a user records the role's id. Deletions carry
  // the name of what was removed, for the role the one it had after the rename.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /api/roles roles object=ops",
                      "POST /api/users users object=viewer {\"is_admin\":false,\"must_change_password\":false,\"role_id\":\"" + role_id + "\"}",
                      "PUT /api/users/:id/admin users object=viewer {\"is_admin\":{\"new\":false,\"old\":false}}",
                      "PUT /api/users/:id/role users object=viewer {\"role\":{\"new\":null,\"old\":\"ops\"}}",
                      "PUT /api/roles/:id roles object=ops",
                      "PUT /api/roles/:id roles object=operators {\"name\":{\"new\":\"operators\",\"old\":\"ops\"}}",
                      "DELETE /api/roles/:id roles object=operators",
                      "DELETE /api/users/:id users object=viewer",
                  }));
}

// Calls the recorder directly with hand-built entries, without a router or a gate, first over a
// real journal database and then over one that fails.
TEST(JournalRecorder, WritesTheActionAndNeverFailsTheAnswer) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await migration::testing::connect_migrated_sqlite(tmp.path / "j.db");
    auto recorder = journal_recorder(std::make_shared<journal::SqlJournalStore>(db));
    JournalHandOff e;
    e.username = "root";
    e.domain = "roles";
    e.method = "POST";
    e.pattern = "/api/roles";
    // A caller named here should add the assistant suffix to the action text checked below.
    e.internal_caller = "assistant";
    e.details = http::JournalDetails{std::string("ops"), std::nullopt};
    co_await recorder(std::move(e));
    // Reads the table with plain SQL, so the check does not depend on the journal store's own
    // query code.
    auto rows = co_await db.query(db::Statement("SELECT username, domain, action, method, path, object FROM journal_entries"));
    // The ordinary ASSERT macros use a plain return, which a coroutine does not allow. This one
    // also has to stop the test before rows[0] is read from an empty result.
    CORVANTIS_CO_ASSERT_EQ(rows.size(), 1u);
    // The Russian text says that a role was created, followed by "via the AI assistant" in
    // brackets.
    EXPECT_EQ(rows[0].get<std::string>("action"), "Создана роль (через ИИ-ассистента)");
    // The path column receives the route pattern of the entry; for this route the two look the
    // same.
    EXPECT_EQ(rows[0].get<std::string>("path"), "/api/roles");
    EXPECT_EQ(rows[0].get<std::optional<std::string>>("object"), "ops");

    // No expectation follows, because returning normally is the check: an error leaving the
    // recorder would escape through run() and fail the test.
    auto failing = journal_recorder(std::make_shared<FailingJournal>());
    JournalHandOff lost;
    lost.method = "DELETE";
    lost.pattern = "/api/roles/:id";
    co_await failing(std::move(lost));  // logged, not thrown
  });
}

}  // namespace http_test
}  // namespace corvantis::auth
