/*
 * Runs the SQL auth store against real databases and checks the few rules that need none
 * separately. Each parameterised test hands a coroutine to the fixture, which migrates a fresh
 * database, builds a store over it and drives the coroutine to its end. The tests go through the
 * store's public calls, but read or alter tables directly where the store offers no way to see or
 * produce a state, such as a stored hash, an unknown permission word or a past expiry. Steps
 * within a test build on the rows left by earlier ones, so their order matters.
 */
#include "auth/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <regex>
#include <set>

#include "auth/session.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::auth {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the enum's own namespace
// and not move into store_test. Without it a failed comparison would not print the outcome's name.
void PrintTo(AdminKeepingWrite w, std::ostream* os) {
  *os << (w == AdminKeepingWrite::Done ? "Done" : w == AdminKeepingWrite::NoSuchUser ? "NoSuchUser" : "LastAdministrator");
}
// Prints the number of areas, not the areas or levels, so two roles that differ only in a level
// look the same in a failure message.
void PrintTo(const Role& r, std::ostream* os) { *os << "{" << r.name << ", " << r.permissions.size() << " areas}"; }

namespace store_test {

using db::Backend;
using namespace boost::asio::experimental::awaitable_operators;
using db::testing::quiet;
using db::testing::run;
using namespace std::chrono_literals;

// Takes the backend as its parameter. A body must be a callable that accepts the store and the
// database by reference and returns an awaitable, since with_store awaits its result.
class AuthStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Runs `body` with a store over a fresh, migrated database of the parameter's backend.
  template <class F>
  void with_store(F body) {
    boost::asio::io_context io;
    CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
    // The coroutine captures the locals of with_store by reference, so run has to finish it before
    // with_store returns.
    run(io, [&]() -> db::awaitable<void> {
      auto db = co_await db::connect(url, quiet());
      co_await migration::run_pending(db);
      SqlAuthStore store(db, std::make_shared<PasswordHasher>(1));
      // The store and the database live in this coroutine's frame; awaiting the body here keeps
      // the references it was given valid until it ends.
      co_await body(store, db);
    });
  }
};

// Turns the outcome of an awaited call into text, so a test can compare the message or merely
// check that something failed. The callable is taken by value on purpose: it then lives in this
// coroutine's frame, and the captures of a temporary lambda stay valid while its own coroutine is
// suspended. Exceptions not derived from Error pass through and are not turned into text.
template <class F>
db::awaitable<std::string> error_of(F f) {
  try {
    co_await f();
  } catch (const Error& e) {
    co_return std::string(e.what());
  }
  co_return std::string("no error");
}

TEST_P(AuthStoreTest, UsersAndPasswords) {
  with_store([](SqlAuthStore& store, db::Database& db) -> db::awaitable<void> {
    // has_users returns a count despite its name, hence the comparisons with numbers here and
    // below.
    EXPECT_EQ(co_await store.has_users(), 0u);
    EXPECT_TRUE((co_await store.list_users()).empty());
    auto admin = co_await store.create_user("admin", "first-password", true, true, std::nullopt);
    EXPECT_EQ(admin.username, "admin");
    EXPECT_TRUE(admin.is_admin);
    EXPECT_TRUE(admin.must_change_password);
    EXPECT_EQ(co_await store.has_users(), 1u);
    auto got = co_await store.get_user(admin.id);
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->username, "admin");
    EXPECT_EQ(got->role_id, std::nullopt);

    // A taken name writes nothing.
    EXPECT_EQ(co_await error_of([&]() -> db::awaitable<void> {
                co_await store.create_user("admin", "other-password", false, false, std::nullopt);
              }),
              "username 'admin' is already taken");
    EXPECT_EQ(co_await store.has_users(), 1u);

    // A role id that names no role is refused by the database.
    const db::Uuid ghost = boost::uuids::uuid{{1, 2, 3}};
    // Stays false both when nothing is thrown and when the database error is of another kind, so
    // only a foreign key violation satisfies the check below.
    bool refused = false;
    try {
      co_await store.create_user("viewer", "viewer-password", false, false, ghost);
    } catch (const db::DatabaseError& e) {
      refused = e.kind() == db::DatabaseError::Kind::ForeignKeyViolation;
    }
    EXPECT_TRUE(refused);

    // The stored hash is a PHC string, never the password.
    auto row = co_await db.query_one(db::Statement("SELECT password_hash FROM users WHERE username = ?").bind("admin"));
    // Pins the algorithm, version and cost parameters (19456 KiB of memory, two passes, one lane),
    // so a change of the hasher's settings must be made here too. The salt and hash that follow
    // differ per password and are not compared.
    EXPECT_TRUE(row.get<std::string>(std::size_t{0}).starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

    EXPECT_TRUE((co_await store.verify_credentials("admin", "first-password")).has_value());
    EXPECT_FALSE((co_await store.verify_credentials("admin", "wrong-password")).has_value());
    EXPECT_FALSE((co_await store.verify_credentials("nobody", "first-password")).has_value());

    EXPECT_TRUE(co_await store.set_password(admin.id, "second-password"));
    auto changed = co_await store.get_user(admin.id);
    // The account was created with the flag set, so it can only be clear here because set_password
    // cleared it.
    EXPECT_FALSE(changed->must_change_password);
    EXPECT_TRUE((co_await store.verify_credentials("admin", "second-password")).has_value());
    // Plain set_admin has no last-administrator check: it demotes the only user there is, which
    // set_admin_keeping_one would refuse.
    EXPECT_TRUE(co_await store.set_admin(admin.id, false));
    EXPECT_FALSE((co_await store.get_user(admin.id))->is_admin);

    // A stored value that is not a PHC string is a wrong password, not an error.
    co_await db.execute(db::Statement("UPDATE users SET password_hash = ? WHERE id = ?").bind("plain").bind(admin.id));
    // The password offered equals the stored text, so a plain string comparison would wrongly
    // accept it.
    EXPECT_FALSE((co_await store.verify_credentials("admin", "plain")).has_value());

    // Missing ids: false or absent, nothing written.
    const db::Uuid missing = boost::uuids::uuid{{9, 9, 9}};
    EXPECT_FALSE(co_await store.set_password(missing, "whatever-password"));
    EXPECT_FALSE(co_await store.set_admin(missing, true));
    // Clearing the role of an unknown user also reports false: the result tells whether a user was
    // found, not whether the request was empty.
    EXPECT_FALSE(co_await store.set_user_role(missing, std::nullopt));
    EXPECT_FALSE(co_await store.delete_user(missing));
    EXPECT_FALSE((co_await store.get_user(missing)).has_value());

    EXPECT_TRUE(co_await store.delete_user(admin.id));
    EXPECT_EQ(co_await store.has_users(), 0u);
  });
}

TEST_P(AuthStoreTest, AdministrationWritesKeepOneAdministrator) {
  with_store([](SqlAuthStore& store, db::Database& db) -> db::awaitable<void> {
    using W = AdminKeepingWrite;
    const auto first = (co_await store.create_user("first", "first-password", true, false, std::nullopt)).id;
    const auto second = (co_await store.create_user("second", "second-password", false, false, std::nullopt)).id;
    const db::Uuid missing = boost::uuids::uuid{{9, 9, 9}};
    // In order: each write sees what the ones before it left.
    const struct {
      const char* what;
      bool remove;  // delete rather than set the flag
      db::Uuid id;
      // Read only for rows that set the flag; deleting rows ignore it.
      bool is_admin;
      W outcome;
    } steps[] = {
        {"demote the only administrator", false, first, false, W::LastAdministrator},
        {"delete the only administrator", true, first, false, W::LastAdministrator},
        {"demote a user who is none", false, second, false, W::Done},
        {"keep the flag of the only administrator", false, first, true, W::Done},
        {"demote an unknown user", false, missing, false, W::NoSuchUser},
        {"delete an unknown user", true, missing, false, W::NoSuchUser},
        {"promote a second administrator", false, second, true, W::Done},
        {"demote one of two", false, first, false, W::Done},
        {"delete the one left", true, second, false, W::LastAdministrator},
        {"delete a user who is none", true, first, false, W::Done},
    };
    // The first six rows leave the accounts as they were: first is the only administrator. Row
    // seven promotes second, so row eight may demote first; that makes second the last one, whose
    // deletion row nine refuses, while first, now an ordinary user, can be deleted in row ten.
    // Moving a row changes the outcomes expected after it.
    for (const auto& s : steps) {
      W got{};
      if (s.remove) {
        got = co_await store.delete_user_keeping_admin(s.id);
      } else {
        got = co_await store.set_admin_keeping_one(s.id, s.is_admin);
      }
      EXPECT_EQ(got, s.outcome) << s.what;
    }
    // Looks at the rows themselves, since the returned outcomes alone would not show that the
    // refused deletion of second wrote nothing.
    EXPECT_FALSE((co_await store.get_user(first)).has_value());
    EXPECT_TRUE((co_await store.get_user(second))->is_admin);

    // Two administrators demoting each other at once: one write waits for the other and then
    // finds itself the last, so one administrator stays whatever the interleaving.
    const auto third = (co_await store.create_user("third", "third-password", true, false, std::nullopt)).id;
    if (db.dialect().backend() != Backend::Sqlite) {
      // Both pooled connections open first, so neither write waits for one to be made (SQLite
      // has one writer, which the second transaction would wait for).
      auto one = co_await db.begin();
      auto two = co_await db.begin();
      // Ending both transactions without a write frees their connections for the two competing
      // writes below.
      co_await one.rollback();
      co_await two.rollback();
    }
    // An awaitable does not start until it is awaited, so these two calls only prepare the writes;
    // the combined await further down runs them side by side.
    auto demote_second = store.set_admin_keeping_one(second, false);
    auto demote_third = store.set_admin_keeping_one(third, false);
    // The && operator from awaitable_operators waits for both results. Awaitables are move-only,
    // hence the moves.
    auto both = std::move(demote_second) && std::move(demote_third);
    const auto [a, b] = co_await std::move(both);
    // A set leaves open which write wins: Done with LastAdministrator matches in either order,
    // while two equal outcomes collapse into one element and fail.
    EXPECT_EQ(std::set<W>({a, b}), std::set<W>({W::Done, W::LastAdministrator}));
    const auto users = co_await store.list_users();
    // Only second and third exist by now, so exactly one of them must have kept the flag.
    EXPECT_EQ(std::ranges::count_if(users, [](const User& u) { return u.is_admin; }), 1);
  });
}

TEST_P(AuthStoreTest, RolesAndTheirPermissions) {
  with_store([](SqlAuthStore& store, db::Database& db) -> db::awaitable<void> {
    EXPECT_TRUE((co_await store.list_roles()).empty());
    const Permissions ops{{Domain::Devices, PermissionLevel::Write}, {Domain::Alerts, PermissionLevel::Read}};
    auto role = co_await store.create_role("operators", ops);
    auto empty = co_await store.create_role("nobody", Permissions{});
    // Compares whole roles, so the id, the name and each permission must survive the round trip
    // through the database.
    EXPECT_EQ(co_await store.get_role(role.id), role);
    EXPECT_EQ((co_await store.get_role(empty.id))->permissions, Permissions{});

    EXPECT_EQ(co_await error_of([&]() -> db::awaitable<void> { co_await store.create_role("operators", {}); }),
              "role 'operators' is already taken");
    // Here the name belongs to a different role than the one updated, which is what makes it a
    // conflict; the same name passes further down for the role that owns it.
    EXPECT_EQ(co_await error_of([&]() -> db::awaitable<void> { co_await store.update_role(empty.id, "operators", {}); }),
              "role 'operators' is already taken");
    EXPECT_EQ((co_await store.get_role(empty.id))->name, "nobody");

    // Keeping its own name passes; afterwards the role has exactly the new map.
    const Permissions logs_only{{Domain::Logs, PermissionLevel::Read}};
    EXPECT_TRUE(co_await store.update_role(role.id, "operators", logs_only));
    EXPECT_EQ((co_await store.get_role(role.id))->permissions, logs_only);
    EXPECT_FALSE(co_await store.update_role(boost::uuids::uuid{{7}}, "ghost", {}));

    // Rows with an unknown area or level grant nothing; the others stay.
    std::vector<std::pair<std::string, std::string>> bad_rows;
    // The first row has an unknown area with a valid level, the second a known area with an
    // unknown level, so each half of the check is tried alone. They are inserted by SQL because
    // the typed Permissions map cannot hold such a level.
    bad_rows.emplace_back("firmware", "read");
    bad_rows.emplace_back("devices", "admin");
    for (const auto& [domain, level] : bad_rows) {
      co_await db.execute(db::Statement("INSERT INTO role_permissions (role_id, domain, level) VALUES (?, ?, ?)")
                              .bind(role.id)
                              .bind(domain)
                              .bind(level));
    }
    EXPECT_EQ((co_await store.get_role(role.id))->permissions, logs_only);
    auto all = co_await store.list_roles();
    // The refused creation and the update of an unknown id must not have added roles, so only the
    // two made at the top remain.
    EXPECT_EQ(all.size(), 2u);

    // Deleting a role leaves its users without one.
    auto user = co_await store.create_user("viewer", "viewer-password", false, false, role.id);
    EXPECT_TRUE(co_await store.delete_role(role.id));
    EXPECT_FALSE(co_await store.delete_role(role.id));
    EXPECT_FALSE((co_await store.get_role(role.id)).has_value());
    // The user itself must still be there; only its role reference is emptied.
    EXPECT_EQ((co_await store.get_user(user.id))->role_id, std::nullopt);
  });
}

// A role and its permissions are written together: a failure half-way leaves nothing.
TEST_P(AuthStoreTest, RoleWritesAreAllOrNothing) {
  with_store([](SqlAuthStore& store, db::Database& db) -> db::awaitable<void> {
    Permissions jobs{{Domain::Jobs, PermissionLevel::Read}};
    auto role = co_await store.create_role("keepers", jobs);
    // With this table gone, the permission part of a role write fails, while the roles table can
    // still be written. That gives the transaction something to undo.
    co_await db.execute_script("DROP TABLE role_permissions");
    const std::string create_error = co_await error_of([&]() -> db::awaitable<void> {
      Permissions logs{{Domain::Logs, PermissionLevel::Read}};
      co_await store.create_role("doomed", std::move(logs));
    });
    EXPECT_NE(create_error, "no error");
    const std::string update_error = co_await error_of([&]() -> db::awaitable<void> {
      // An empty map still has to remove the role's old permission rows, so this update reaches
      // the dropped table as well.
      co_await store.update_role(role.id, "renamed", {});
    });
    EXPECT_NE(update_error, "no error");
    // Reads the table directly, because list_roles also queries the permissions and would fail on
    // the dropped table. One row named "keepers" proves both that "doomed" was not kept and that
    // "renamed" was undone.
    auto names = co_await db.query(db::Statement("SELECT name FROM roles"));
    CORVANTIS_CO_ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].get<std::string>(std::size_t{0}), "keepers");
  });
}

TEST_P(AuthStoreTest, SessionsResolveUntilTheirExpiryInstant) {
  with_store([](SqlAuthStore& store, db::Database& db) -> db::awaitable<void> {
    Permissions devices{{Domain::Devices, PermissionLevel::Read}};
    auto role = co_await store.create_role("readers", devices);
    auto user = co_await store.create_user("viewer", "viewer-password", false, false, std::nullopt);
    const std::string token = co_await store.create_session(user.id, kSessionLifetime);
    // 64 lowercase hex digits stand for 32 bytes.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    auto stored = co_await db.query(db::Statement("SELECT token_hash FROM sessions"));
    CORVANTIS_CO_ASSERT_EQ(stored.size(), 1u);
    // The table must hold the digest of the token and not the token, so whoever reads it cannot
    // present its contents as a login.
    EXPECT_EQ(stored[0].get<std::string>(std::size_t{0}), hash_session_token(token));

    auto su = co_await store.resolve_session(token);
    CORVANTIS_CO_ASSERT_TRUE(su.has_value());
    EXPECT_EQ(su->username, "viewer");
    // The user was created without a role, so there are no permissions to load yet.
    EXPECT_TRUE(su->permissions.empty());
    // A role change shows at the next resolution.
    co_await store.set_user_role(user.id, role.id);
    EXPECT_EQ((co_await store.resolve_session(token))->permissions, role.permissions);

    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string changed = token;
    // Picks a character that differs from the present one and is still a hex digit: 'a' becomes
    // 'b', anything else becomes 'a'. The token stays well formed and is wrong only in its value.
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    std::vector<std::string> bad_tokens;
    bad_tokens.push_back("");
    bad_tokens.push_back(upper);
    bad_tokens.push_back(changed);
    // Far longer than a real token, to show that such input resolves to nothing instead of raising
    // an error.
    bad_tokens.push_back(std::string(2048, 'x'));
    for (const auto& bad : bad_tokens) {
      EXPECT_FALSE((co_await store.resolve_session(bad)).has_value()) << bad;
    }

    // Expiry: just ahead still resolves; just past does not, until the clean-up counts it.
    auto set_expiry = [&](db::Timestamp at) -> db::awaitable<void> {
      // Has no WHERE clause and so moves the expiry of every session; that is fine while the test
      // has just one.
      co_await db.execute(db::Statement("UPDATE sessions SET expires_at = ?").bind(at));
    };
    // The margins of five seconds ahead and two seconds back leave room for the time the queries
    // take, so the checks do not hang on the exact instant.
    co_await set_expiry(std::chrono::system_clock::now() + 5s);
    EXPECT_TRUE((co_await store.resolve_session(token)).has_value());
    co_await set_expiry(std::chrono::system_clock::now() - 2s);
    EXPECT_FALSE((co_await store.resolve_session(token)).has_value());
    // Resolving an expired token only refuses it; the row stays until delete_expired_sessions
    // removes it, which the counts of one and then zero confirm.
    EXPECT_EQ((co_await db.query(db::Statement("SELECT token_hash FROM sessions"))).size(), 1u);
    EXPECT_EQ(co_await store.delete_expired_sessions(), 1u);
    EXPECT_EQ(co_await store.delete_expired_sessions(), 0u);

    // Ending sessions.
    const std::string a = co_await store.create_session(user.id, kSessionLifetime);
    const std::string b = co_await store.create_session(user.id, kSessionLifetime);
    co_await store.delete_session(a);
    co_await store.delete_session(a);  // no session: no error
    EXPECT_FALSE((co_await store.resolve_session(a)).has_value());
    EXPECT_TRUE((co_await store.resolve_session(b)).has_value());
    // Session a is already gone, so only b is left to count.
    EXPECT_EQ(co_await store.delete_user_sessions(user.id), 1u);
    const std::string c = co_await store.create_session(user.id, kSessionLifetime);
    co_await store.delete_user(user.id);
    // Deleting the user took session c along, although delete_session was never called for it.
    EXPECT_FALSE((co_await store.resolve_session(c)).has_value());

    // A session of a user id that names no user is refused by the database.
    bool refused = false;
    try {
      co_await store.create_session(boost::uuids::uuid{{4, 4}}, kSessionLifetime);
    } catch (const db::DatabaseError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  });
}

// Runs each TEST_P once per backend. GoogleTest puts the returned name into the test's name, so it
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, AuthStoreTest, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

// Needs no database, since can() decides from the fields alone. The administrator has an empty
// permission map, so its row passes through is_admin only; the reader's rows show that write
// includes read, that read does not include write, and that a missing area grants nothing.
TEST(SessionUserCan, AdminsMayDoEverythingOthersNeedTheirLevel) {
  SessionUser admin;
  admin.is_admin = true;
  SessionUser reader;
  reader.permissions = {{Domain::Devices, PermissionLevel::Read}, {Domain::Alerts, PermissionLevel::Write}};
  SessionUser nobody;
  const struct {
    const SessionUser* user;
    Domain domain;
    bool write;
    bool allowed;
  } cases[] = {
      {&admin, Domain::Settings, true, true},   {&reader, Domain::Devices, false, true},
      {&reader, Domain::Devices, true, false},  {&reader, Domain::Alerts, true, true},
      {&reader, Domain::Alerts, false, true},   {&reader, Domain::Logs, false, false},
      {&nobody, Domain::Devices, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.user->can(c.domain, c.write), c.allowed) << as_str(c.domain) << c.write;
}

}  // namespace store_test
}  // namespace corvantis::auth
