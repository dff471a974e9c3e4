// The auth store: local accounts, roles with per-area permissions, and login sessions.
//
// One `SqlAuthStore` is built at start-up over the database of the `settings` domain and
// shared by every request handler, the route layers and the session clean-up; it is safe for
// concurrent use and keeps no cache, so every call reads the database afresh (a logout, a
// password or role change is seen by the next request). Database failures are thrown as the
// access layer raised them. Password hashing runs on the store's `PasswordHasher`, never on
// the caller's thread. Names and passwords are taken as given: handlers trim and validate.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password.hpp"
#include "core/types.hpp"
#include "db/sql.hpp"

namespace corvantis::auth {

enum class PermissionLevel : std::uint8_t { Read, Write };
// "read" / "write".
std::string_view as_str(PermissionLevel level) noexcept;
// Exactly "read" or "write"; any other word is none.
std::optional<PermissionLevel> permission_level_from_str(std::string_view word) noexcept;

using Permissions = std::map<Domain, PermissionLevel>;

struct User {
  db::Uuid id{};
  std::string username;
  bool is_admin = false;
  bool must_change_password = false;
  std::optional<db::Uuid> role_id;
  db::Timestamp created_at{};
  friend bool operator==(const User&, const User&) = default;
};

struct Role {
  db::Uuid id{};
  std::string name;
  Permissions permissions;
  friend bool operator==(const Role&, const Role&) = default;
};

// The user behind a live session, read afresh on every resolution.
struct SessionUser {
  db::Uuid id{};
  std::string username;
  bool is_admin = false;
  bool must_change_password = false;
  std::optional<db::Uuid> role_id;
  Permissions permissions;

  // Administrators may do everything; others need an entry for the domain, of level write for
  // a write.
  bool can(Domain domain, bool write) const noexcept;
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

// What a user-administration write that may take an administrator away did.
enum class AdminKeepingWrite : std::uint8_t {
  Done,
  NoSuchUser,
  // Refused, nothing written: the user is the only administrator left.
  LastAdministrator,
};

// How long a login session lives.
inline constexpr std::chrono::seconds kSessionLifetime{604800};

// A write refused for what it asked (a name another user or role already has), nothing
// written; its message is the operator's to read. Every other failure of a write is the
// database's.
class NameTaken : public Error {
 public:
  using Error::Error;
};

class AuthStore {
 public:
  virtual ~AuthStore() = default;

  // Fails with NameTaken "username '{}' is already taken" when the name exists (nothing written); a
  // concurrent creation of the same name loses to the unique index with a database error.
  virtual db::awaitable<User> create_user(std::string username, std::string password, bool is_admin,
                                          bool must_change_password, std::optional<db::Uuid> role_id) = 0;
  virtual db::awaitable<std::optional<User>> get_user(db::Uuid id) = 0;
  // The database's order.
  virtual db::awaitable<std::vector<User>> list_users() = 0;
  // Whether a row was deleted; the user's sessions go with it.
  virtual db::awaitable<bool> delete_user(db::Uuid id) = 0;
  // Also clears must_change_password; sessions are left alone. False when no such user.
  virtual db::awaitable<bool> set_password(db::Uuid id, std::string password) = 0;
  virtual db::awaitable<bool> set_admin(db::Uuid id, bool is_admin) = 0;
  // set_admin and delete_user as the administration endpoints make them: refused when the
  // write would leave no administrator. The check and the write are one transaction that
  // locks every administrator's row first, so two such writes at once (each taking away one of
  // the last two) cannot both pass.
  virtual db::awaitable<AdminKeepingWrite> set_admin_keeping_one(db::Uuid id, bool is_admin) = 0;
  virtual db::awaitable<AdminKeepingWrite> delete_user_keeping_admin(db::Uuid id) = 0;
  // The user when the name exists and the password matches. An unknown name costs the same
  // one hash verification as a wrong password.
  virtual db::awaitable<std::optional<User>> verify_credentials(std::string username, std::string password) = 0;
  // The number of users.
  virtual db::awaitable<std::uint64_t> has_users() = 0;
  virtual db::awaitable<bool> set_user_role(db::Uuid id, std::optional<db::Uuid> role_id) = 0;
  // Fails with NameTaken "role '{}' is already taken" when the name exists. The role and its permission
  // rows are written in one transaction: a failure leaves nothing behind.
  virtual db::awaitable<Role> create_role(std::string name, Permissions permissions) = 0;
  // The database's order; one permission query per role.
  virtual db::awaitable<std::vector<Role>> list_roles() = 0;
  virtual db::awaitable<std::optional<Role>> get_role(db::Uuid id) = 0;
  // Renames and replaces the permissions in one transaction. False when no such role; fails
  // with NameTaken "role '{}' is already taken" when another role has the new name.
  virtual db::awaitable<bool> update_role(db::Uuid id, std::string name, Permissions permissions) = 0;
  // Users of the role are left without one; their sessions stay.
  virtual db::awaitable<bool> delete_role(db::Uuid id) = 0;
  // A new token for the user, valid for `lifetime`; only its digest is stored.
  virtual db::awaitable<std::string> create_session(db::Uuid user_id, std::chrono::nanoseconds lifetime) = 0;
  // The user behind a token whose session has not expired (its expiry instant included).
  virtual db::awaitable<std::optional<SessionUser>> resolve_session(std::string token) = 0;
  virtual db::awaitable<void> delete_session(std::string token) = 0;
  virtual db::awaitable<std::uint64_t> delete_user_sessions(db::Uuid user_id) = 0;
  // Sessions whose expiry lies before now.
  virtual db::awaitable<std::uint64_t> delete_expired_sessions() = 0;
};

using AuthStoreHandle = std::shared_ptr<AuthStore>;

class SqlAuthStore final : public AuthStore {
 public:
  explicit SqlAuthStore(db::Database db, std::shared_ptr<PasswordHasher> hasher = std::make_shared<PasswordHasher>())
      : db_(std::move(db)), hasher_(std::move(hasher)) {}
  static std::shared_ptr<SqlAuthStore> create(db::Database db) {
    return std::make_shared<SqlAuthStore>(std::move(db));
  }

  db::awaitable<User> create_user(std::string username, std::string password, bool is_admin,
                                  bool must_change_password, std::optional<db::Uuid> role_id) override;
  db::awaitable<std::optional<User>> get_user(db::Uuid id) override;
  db::awaitable<std::vector<User>> list_users() override;
  db::awaitable<bool> delete_user(db::Uuid id) override;
  db::awaitable<bool> set_password(db::Uuid id, std::string password) override;
  db::awaitable<bool> set_admin(db::Uuid id, bool is_admin) override;
  db::awaitable<AdminKeepingWrite> set_admin_keeping_one(db::Uuid id, bool is_admin) override;
  db::awaitable<AdminKeepingWrite> delete_user_keeping_admin(db::Uuid id) override;
  db::awaitable<std::optional<User>> verify_credentials(std::string username, std::string password) override;
  db::awaitable<std::uint64_t> has_users() override;
  db::awaitable<bool> set_user_role(db::Uuid id, std::optional<db::Uuid> role_id) override;
  db::awaitable<Role> create_role(std::string name, Permissions permissions) override;
  db::awaitable<std::vector<Role>> list_roles() override;
  db::awaitable<std::optional<Role>> get_role(db::Uuid id) override;
  db::awaitable<bool> update_role(db::Uuid id, std::string name, Permissions permissions) override;
  db::awaitable<bool> delete_role(db::Uuid id) override;
  db::awaitable<std::string> create_session(db::Uuid user_id, std::chrono::nanoseconds lifetime) override;
  db::awaitable<std::optional<SessionUser>> resolve_session(std::string token) override;
  db::awaitable<void> delete_session(std::string token) override;
  db::awaitable<std::uint64_t> delete_user_sessions(db::Uuid user_id) override;
  db::awaitable<std::uint64_t> delete_expired_sessions() override;

 private:
  // The permission map of a role; rows with an unknown area or level word are skipped.
  static db::awaitable<Permissions> load_permissions(db::Executor& ex, db::Uuid role_id);
  db::awaitable<bool> update_user(db::Uuid id, std::string assignments, std::vector<db::Value> values);

  db::Database db_;
  std::shared_ptr<PasswordHasher> hasher_;
};

}  // namespace corvantis::auth
