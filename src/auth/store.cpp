/*
 * Keeps accounts, roles and login sessions in the SQL database and works out what a session's user
 * may do. Statements are assembled for the dialect in use with quoted identifiers, while values go
 * in as bound parameters. For a login, `verify_credentials` checks the password and
 * `create_session` hands out a token of which only the digest is stored; `resolve_session` turns
 * that token back into a user with the permissions of their role. Password work is awaited on the
 * shared `hasher_`. Writes that must hold together, such as a role with its permissions, run in
 * one transaction.
 */
#include "auth/store.hpp"

#include "auth/session.hpp"
#include "core/error.hpp"
#include "core/random_uuid.hpp"
#include "entities/role_permissions.hpp"
#include "entities/roles.hpp"
#include "entities/sessions.hpp"
#include "entities/users.hpp"

namespace corvantis::auth {

namespace users = entities::users;
namespace roles = entities::roles;
namespace sessions = entities::sessions;

// These words are what the permission rows store, so they must stay in step with
// `permission_level_from_str`, which reads them back.
std::string_view as_str(PermissionLevel level) noexcept {
  return level == PermissionLevel::Write ? "write" : "read";
}

// The match is exact: "Write" gives no level, and `load_permissions` then drops the row.
std::optional<PermissionLevel> permission_level_from_str(std::string_view word) noexcept {
  if (word == "write") return PermissionLevel::Write;
  if (word == "read") return PermissionLevel::Read;
  return std::nullopt;
}

// An administrator passes before the map is looked at and so needs no role. For others a missing
// area denies reading and writing alike, and a Write entry covers reading: with Read stored,
// `can(domain, false)` is true and `can(domain, true)` is false.
bool SessionUser::can(Domain domain, bool write) const noexcept {
  if (is_admin) return true;
  const auto it = permissions.find(domain);
  if (it == permissions.end()) return false;
  return !write || it->second == PermissionLevel::Write;
}

namespace {

// Leaves `password_hash` behind, so the hash stays in the record and does not travel with the user
// handed to callers.
User user_from(const users::Record& r) {
  User u;
  u.id = r.id;
  u.username = r.username;
  u.is_admin = r.is_admin;
  u.must_change_password = r.must_change_password;
  u.role_id = r.role_id;
  u.created_at = r.created_at;
  return u;
}

// The column list comes from the same entity whose `read_row` and `read_rows` decode the result;
// callers append only their conditions.
std::string select_users(const db::Dialect& d) {
  return "SELECT " + users::select_list(d) + " FROM " + d.quote(users::Entity::kTable);
}

std::string select_roles(const db::Dialect& d) {
  return "SELECT " + roles::select_list(d) + " FROM " + d.quote(roles::Entity::kTable);
}

// Takes an executor so that the same lookup works on the database or inside an open transaction,
// as `write_keeping_an_admin` needs.
db::awaitable<std::optional<users::Record>> user_row(db::Executor& ex, db::Uuid id) {
  const auto d = ex.dialect();
  db::Statement st(select_users(d) + " WHERE " + d.quote("id") + " = ? LIMIT 1");
  st.bind(id);
  auto row = co_await ex.query_optional(std::move(st));
  std::optional<users::Record> out;
  if (row) out = users::read_row(*row);
  co_return out;
}

// Whether a role other than `except` carries the name.
db::awaitable<bool> role_name_taken(db::Executor& ex, const std::string& name, std::optional<db::Uuid> except) {
  const auto d = ex.dialect();
  std::string sql = "SELECT " + d.quote("id") + " FROM " + d.quote(roles::Entity::kTable) + " WHERE " +
                    d.quote("name") + " = ?";
  // The second placeholder exists only with `except`, and the binds below follow the same
  // condition and order. `update_role` passes its own id here, so a role may be saved again under
  // the name it already has.
  if (except) sql += " AND " + d.quote("id") + " <> ?";
  db::Statement st(sql + " LIMIT 1");
  st.bind(name);
  if (except) st.bind(*except);
  auto row = co_await ex.query_optional(std::move(st));
  co_return row.has_value();
}

// Writes one row per entry on the executor given. Both callers pass their open transaction, so a
// failure partway commits no partial set; an empty map writes nothing.
db::awaitable<void> insert_permissions(db::Executor& ex, db::Uuid role_id, const Permissions& permissions) {
  for (const auto& [domain, level] : permissions) {
    entities::role_permissions::ActiveRecord rec;
    rec.set(&entities::role_permissions::Record::role_id, role_id)
        .set(&entities::role_permissions::Record::domain, std::string(as_str(domain)))
        .set(&entities::role_permissions::Record::level, std::string(as_str(level)));
    co_await entities::insert(ex, std::move(rec));
  }
}

db::Statement delete_user_statement(const db::Dialect& d, db::Uuid id) {
  db::Statement st("DELETE FROM " + d.quote(users::Entity::kTable) + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  return st;
}

// Runs `write` (an UPDATE or DELETE of the user's row) unless the user does not exist or the
// write `takes_admin` away from the only administrator. Every administrator's row is locked
// before the count, so a concurrent write of the same kind waits and then counts what this one
// left; SQLite's write transaction holds the whole database anyway.
db::awaitable<AdminKeepingWrite> write_keeping_an_admin(db::Database& db, db::Uuid id, bool takes_admin,
                                                        db::Statement write) {
  auto tx = co_await db.begin();
  const auto d = tx.dialect();
  // Selects the rows instead of a COUNT(*), because FOR UPDATE locks the rows a query returns.
  // SQLite has no such clause, so it is left out there.
  db::Statement locked(select_users(d) + " WHERE " + d.quote("is_admin") + " = ?" +
                       (d.backend() == db::Backend::Sqlite ? "" : " FOR UPDATE"));
  locked.bind(true);
  const auto admin_rows = co_await tx.query(std::move(locked));
  const auto admins = users::read_rows(admin_rows).size();
  const auto target = co_await user_row(tx, id);
  auto outcome = AdminKeepingWrite::Done;
  if (!target) outcome = AdminKeepingWrite::NoSuchUser;
  else if (takes_admin && target->is_admin && admins <= 1) outcome = AdminKeepingWrite::LastAdministrator;
  if (outcome != AdminKeepingWrite::Done) {
    // Nothing has been written yet; the rollback ends the transaction and with it the locks taken
    // for the count.
    co_await tx.rollback();
    co_return outcome;
  }
  co_await tx.execute(std::move(write));
  co_await tx.commit();
  co_return outcome;
}

[[noreturn]] void role_taken(const std::string& name) { throw NameTaken("role '" + name + "' is already taken"); }

}  // namespace

// A role without rows gives an empty map, which grants nothing.
db::awaitable<Permissions> SqlAuthStore::load_permissions(db::Executor& ex, db::Uuid role_id) {
  const auto d = ex.dialect();
  db::Statement st("SELECT " + d.quote("domain") + ", " + d.quote("level") + " FROM " +
                   d.quote(entities::role_permissions::Entity::kTable) + " WHERE " + d.quote("role_id") + " = ?");
  st.bind(role_id);
  auto rows = co_await ex.query(std::move(st));
  Permissions out;
  for (const auto& row : rows) {
    // A row that cannot be read as an area and a level grants nothing.
    std::optional<std::string> domain_word;
    std::optional<std::string> level_word;
    try {
      // The indexes follow the order of the SELECT list above: 0 is the area, 1 the level.
      domain_word = row.get<std::optional<std::string>>(std::size_t{0});
      level_word = row.get<std::optional<std::string>>(std::size_t{1});
    } catch (const Error&) {
      continue;
    }
    if (!domain_word || !level_word) continue;
    const auto domain = domain_from_str(*domain_word);
    const auto level = permission_level_from_str(*level_word);
    // Both words must be known for the row to count. Should an area appear twice, the row read
    // later decides its level.
    if (domain && level) out[*domain] = *level;
  }
  co_return out;
}

db::awaitable<User> SqlAuthStore::create_user(std::string username, std::string password, bool is_admin,
                                              bool must_change_password, std::optional<db::Uuid> role_id) {
  const auto d = db_.dialect();
  // The name is looked up before the password is hashed, so a taken name is refused without
  // spending an Argon2id computation.
  db::Statement taken(select_users(d) + " WHERE " + d.quote("username") + " = ? LIMIT 1");
  taken.bind(username);
  auto existing = co_await db_.query_optional(std::move(taken));
  if (existing) throw NameTaken("username '" + username + "' is already taken");
  users::Record r;
  r.id = random_uuid();
  r.username = std::move(username);
  r.password_hash = co_await hasher_->hash(std::move(password));
  r.is_admin = is_admin;
  r.must_change_password = must_change_password;
  r.role_id = role_id;
  // Whole microseconds: what every backend keeps, so the answer equals a later read
  // (MariaDB keeps whole seconds).
  r.created_at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  users::ActiveRecord rec(r);
  co_await entities::insert(db_, std::move(rec));
  co_return user_from(r);
}

db::awaitable<std::optional<User>> SqlAuthStore::get_user(db::Uuid id) {
  auto row = co_await user_row(db_, id);
  std::optional<User> out;
  if (row) out = user_from(*row);
  co_return out;
}

db::awaitable<std::vector<User>> SqlAuthStore::list_users() {
  auto rows = co_await db_.query(db::Statement(select_users(db_.dialect())));
  std::vector<User> out;
  out.reserve(rows.size());
  for (const auto& r : users::read_rows(rows)) out.push_back(user_from(r));
  co_return out;
}

// Does not count administrators; `delete_user_keeping_admin` is the form that does. The result is
// false when no row had the id.
db::awaitable<bool> SqlAuthStore::delete_user(db::Uuid id) {
  auto st = delete_user_statement(db_.dialect(), id);
  auto res = co_await db_.execute(std::move(st));
  co_return res.rows_affected != 0;
}

// `assignments` goes into the SQL text as it stands, so callers build it only from quoted column
// names and `?` marks. `values` must hold one entry per mark in the same order, because the id is
// bound last for the WHERE clause.
db::awaitable<bool> SqlAuthStore::update_user(db::Uuid id, std::string assignments, std::vector<db::Value> values) {
  const auto d = db_.dialect();
  db::Statement st("UPDATE " + d.quote(users::Entity::kTable) + " SET " + assignments + " WHERE " + d.quote("id") +
                   " = ?");
  for (auto& v : values) st.bind(std::move(v));
  st.bind(id);
  auto res = co_await db_.execute(std::move(st));
  // Callers have already found the user, so an update that touches no row is reported as an error
  // and not as an unknown user.
  if (res.rows_affected == 0) throw Error("the user row was deleted while it was being updated");
  co_return true;
}

db::awaitable<bool> SqlAuthStore::set_password(db::Uuid id, std::string password) {
  // An unknown user returns false here, before any hashing work is queued.
  auto row = co_await user_row(db_, id);
  if (!row) co_return false;
  std::string hash = co_await hasher_->hash(std::move(password));
  const auto d = db_.dialect();
  std::vector<db::Value> values;
  values.emplace_back(std::move(hash));
  // Second value of the pair: storing a new password also clears `must_change_password`.
  values.emplace_back(false);
  co_return co_await update_user(id, d.quote("password_hash") + " = ?, " + d.quote("must_change_password") + " = ?",
                                 std::move(values));
}

// The lookup lets an unknown id come back as false; without it `update_user` would throw for the
// same case. The number of administrators is not considered here, unlike in
// `set_admin_keeping_one`.
db::awaitable<bool> SqlAuthStore::set_admin(db::Uuid id, bool is_admin) {
  auto row = co_await user_row(db_, id);
  if (!row) co_return false;
  std::vector<db::Value> values;
  values.emplace_back(is_admin);
  co_return co_await update_user(id, db_.dialect().quote("is_admin") + " = ?", std::move(values));
}

db::awaitable<AdminKeepingWrite> SqlAuthStore::set_admin_keeping_one(db::Uuid id, bool is_admin) {
  const auto d = db_.dialect();
  db::Statement st("UPDATE " + d.quote(users::Entity::kTable) + " SET " + d.quote("is_admin") + " = ? WHERE " +
                   d.quote("id") + " = ?");
  st.bind(is_admin).bind(id);
  // Only a demotion can take an administrator away, hence `!is_admin`. The statement is prepared
  // here but runs only after the checks, inside their transaction.
  co_return co_await write_keeping_an_admin(db_, id, !is_admin, std::move(st));
}

db::awaitable<AdminKeepingWrite> SqlAuthStore::delete_user_keeping_admin(db::Uuid id) {
  auto st = delete_user_statement(db_.dialect(), id);
  // Passes true for every user; the helper itself checks whether the target is an administrator,
  // so ordinary users are not held back.
  co_return co_await write_keeping_an_admin(db_, id, true, std::move(st));
}

db::awaitable<bool> SqlAuthStore::set_user_role(db::Uuid id, std::optional<db::Uuid> role_id) {
  auto row = co_await user_row(db_, id);
  if (!row) co_return false;
  std::vector<db::Value> values;
  // The role is optional, so `to_value` converts it to a database value before it joins the list.
  values.push_back(db::Statement::to_value(role_id));
  co_return co_await update_user(id, db_.dialect().quote("role_id") + " = ?", std::move(values));
}

// An unknown name and a wrong password both give an empty result, so the caller cannot tell them
// apart. The stored hash is read from the record and never leaves this method.
db::awaitable<std::optional<User>> SqlAuthStore::verify_credentials(std::string username, std::string password) {
  const auto d = db_.dialect();
  db::Statement st(select_users(d) + " WHERE " + d.quote("username") + " = ? LIMIT 1");
  st.bind(username);
  auto row = co_await db_.query_optional(std::move(st));
  std::optional<User> out;
  if (!row) {
    // The same work as a wrong password, so the answer time does not tell which names exist.
    co_await hasher_->verify_dummy(std::move(password));
    co_return out;
  }
  auto record = users::read_row(*row);
  const bool ok = co_await hasher_->verify(std::move(password), record.password_hash);
  if (ok) out = user_from(record);
  co_return out;
}

// Returns the number of user rows, not a yes or no. COUNT(*) yields one row even for an empty
// table, so `query_one` fits and the answer is then 0.
db::awaitable<std::uint64_t> SqlAuthStore::has_users() {
  const auto d = db_.dialect();
  auto row = co_await db_.query_one(db::Statement("SELECT COUNT(*) FROM " + d.quote(users::Entity::kTable)));
  co_return static_cast<std::uint64_t>(row.get<std::int64_t>(std::size_t{0}));
}

// The name check, the role's row and its permission rows share one transaction, so a role is not
// committed with only part of its permissions.
db::awaitable<Role> SqlAuthStore::create_role(std::string name, Permissions permissions) {
  auto tx = co_await db_.begin();
  const bool taken = co_await role_name_taken(tx, name, std::nullopt);
  if (taken) role_taken(name);
  Role role;
  role.id = random_uuid();
  role.name = std::move(name);
  role.permissions = std::move(permissions);
  roles::ActiveRecord rec;
  // The role's row goes in before its permissions, which carry its id.
  rec.set(&roles::Record::id, role.id).set(&roles::Record::name, role.name);
  co_await entities::insert(tx, std::move(rec));
  co_await insert_permissions(tx, role.id, role.permissions);
  co_await tx.commit();
  co_return role;
}

// Each role costs one more query for its permissions. No ORDER BY is given, so the order is up to
// the database.
db::awaitable<std::vector<Role>> SqlAuthStore::list_roles() {
  auto rows = co_await db_.query(db::Statement(select_roles(db_.dialect())));
  std::vector<Role> out;
  out.reserve(rows.size());
  for (const auto& r : roles::read_rows(rows)) {
    Role role;
    role.id = r.id;
    role.name = r.name;
    role.permissions = co_await load_permissions(db_, r.id);
    out.push_back(std::move(role));
  }
  co_return out;
}

db::awaitable<std::optional<Role>> SqlAuthStore::get_role(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st(select_roles(d) + " WHERE " + d.quote("id") + " = ? LIMIT 1");
  st.bind(id);
  auto row = co_await db_.query_optional(std::move(st));
  std::optional<Role> out;
  if (!row) co_return out;
  auto r = roles::read_row(*row);
  Role role;
  role.id = r.id;
  role.name = r.name;
  role.permissions = co_await load_permissions(db_, r.id);
  out = std::move(role);
  co_return out;
}

// Replaces the name and the whole permission set in one transaction. Existence is checked first,
// so an unknown id returns false even if the name is taken, while a taken name on an existing role
// throws `NameTaken`.
db::awaitable<bool> SqlAuthStore::update_role(db::Uuid id, std::string name, Permissions permissions) {
  auto tx = co_await db_.begin();
  const auto d = tx.dialect();
  db::Statement exists("SELECT " + d.quote("id") + " FROM " + d.quote(roles::Entity::kTable) + " WHERE " +
                       d.quote("id") + " = ? LIMIT 1");
  exists.bind(id);
  auto found = co_await tx.query_optional(std::move(exists));
  if (!found) {
    co_await tx.rollback();
    co_return false;
  }
  const bool taken = co_await role_name_taken(tx, name, id);
  if (taken) role_taken(name);
  db::Statement rename("UPDATE " + d.quote(roles::Entity::kTable) + " SET " + d.quote("name") + " = ? WHERE " +
                       d.quote("id") + " = ?");
  rename.bind(name).bind(id);
  co_await tx.execute(std::move(rename));
  // The old rows go before the new ones are inserted; the other way round this DELETE would remove
  // the new set too. Areas absent from `permissions` are thereby withdrawn.
  db::Statement clear("DELETE FROM " + d.quote(entities::role_permissions::Entity::kTable) + " WHERE " +
                      d.quote("role_id") + " = ?");
  clear.bind(id);
  co_await tx.execute(std::move(clear));
  co_await insert_permissions(tx, id, permissions);
  co_await tx.commit();
  co_return true;
}

db::awaitable<bool> SqlAuthStore::delete_role(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(roles::Entity::kTable) + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  auto res = co_await db_.execute(std::move(st));
  co_return res.rows_affected != 0;
}

// The token itself is returned once and not stored, so it cannot be read back from the table
// later.
db::awaitable<std::string> SqlAuthStore::create_session(db::Uuid user_id, std::chrono::nanoseconds lifetime) {
  std::string token = generate_session_token();
  const auto now = std::chrono::system_clock::now();
  const auto max = db::Timestamp::max();
  const auto min = db::Timestamp::min();
  // The limit is moved by `lifetime` instead of adding to `now`, since that sum could overflow
  // before it was compared. The sign is tested first because `max - lifetime` would itself
  // overflow for a negative lifetime. A lifetime of zero always passes.
  if ((lifetime.count() > 0 && now > max - lifetime) || (lifetime.count() < 0 && now < min - lifetime)) {
    throw Error("the session's expiry lies outside the representable time range");
  }
  sessions::ActiveRecord rec;
  rec.set(&sessions::Record::token_hash, hash_session_token(token))
      .set(&sessions::Record::user_id, user_id)
      .set(&sessions::Record::created_at, db::Timestamp(now))
      .set(&sessions::Record::expires_at, db::Timestamp(now + lifetime));
  co_await entities::insert(db_, std::move(rec));
  co_return token;
}

// An unknown token, an expired session and a session whose user is gone all give the same empty
// result. The user and the permissions are read anew on each call, so a changed role or
// administrator flag takes effect the next time the token is resolved.
db::awaitable<std::optional<SessionUser>> SqlAuthStore::resolve_session(std::string token) {
  const auto d = db_.dialect();
  db::Statement st("SELECT " + sessions::select_list(d) + " FROM " + d.quote(sessions::Entity::kTable) + " WHERE " +
                   d.quote("token_hash") + " = ? LIMIT 1");
  st.bind(hash_session_token(token));
  auto row = co_await db_.query_optional(std::move(st));
  std::optional<SessionUser> out;
  if (!row) co_return out;
  const auto session = sessions::read_row(*row);
  // The expiry instant itself still counts as live.
  if (session.expires_at < std::chrono::system_clock::now()) co_return out;
  auto user = co_await user_row(db_, session.user_id);
  if (!user) co_return out;
  SessionUser su;
  su.id = user->id;
  su.username = user->username;
  su.is_admin = user->is_admin;
  su.must_change_password = user->must_change_password;
  su.role_id = user->role_id;
  // Without a role the map stays as constructed, and `SessionUser::can` then relies on `is_admin`
  // alone.
  if (user->role_id) su.permissions = co_await load_permissions(db_, *user->role_id);
  out = std::move(su);
  co_return out;
}

// The table is keyed by digest, so the token is hashed first, as in `resolve_session`. A token
// that matches no row is not an error.
db::awaitable<void> SqlAuthStore::delete_session(std::string token) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(sessions::Entity::kTable) + " WHERE " + d.quote("token_hash") + " = ?");
  st.bind(hash_session_token(token));
  co_await db_.execute(std::move(st));
}

db::awaitable<std::uint64_t> SqlAuthStore::delete_user_sessions(db::Uuid user_id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(sessions::Entity::kTable) + " WHERE " + d.quote("user_id") + " = ?");
  st.bind(user_id);
  auto res = co_await db_.execute(std::move(st));
  co_return res.rows_affected;
}

// The strict `<` agrees with `resolve_session`: a session expiring at exactly this instant still
// counts as live and is kept.
db::awaitable<std::uint64_t> SqlAuthStore::delete_expired_sessions() {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(sessions::Entity::kTable) + " WHERE " + d.quote("expires_at") + " < ?");
  st.bind(db::Timestamp(std::chrono::system_clock::now()));
  auto res = co_await db_.execute(std::move(st));
  co_return res.rows_affected;
}

}  // namespace corvantis::auth
