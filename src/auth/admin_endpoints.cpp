/*
 * Answers the requests that list, create, change and delete users and roles, all through one auth
 * store. A handler takes the id from the path and decodes the body through the bindings below, and
 * either step can end the request with a ready-made response. Changes to an existing user or role
 * read it first, because its old name and values go into the answer's details and are gone or
 * overwritten afterwards. Whether the write happened is decided by the store's own result and not
 * by that earlier read. Failures are sorted into client errors and internal ones before they are
 * answered.
 */
#include "auth/admin_endpoints.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <exception>
#include <unordered_map>

#include "core/text.hpp"
#include "journal/details.hpp"
#include "auth/request_body.hpp"
#include "json/body.hpp"
#include "json/path_params.hpp"
#include "json/write.hpp"

namespace corvantis::auth {

// What the client may set on a new user. The role id is only known to be well formed here; whether
// it names a role shows when the store writes the user.
struct CreateUserRequest {
  std::string username;
  std::string password;
  bool is_admin = false;
  bool must_change_password = false;
  std::optional<db::Uuid> role_id;
};
struct SetPasswordRequest {
  std::string password;
};
struct SetAdminRequest {
  bool is_admin = false;
};
// An empty role_id is handed to the store as it is and stands for a user without a role.
struct SetUserRoleRequest {
  std::optional<db::Uuid> role_id;
};
// Serves both creating and updating a role. The permissions stay plain words here, so that
// parse_role_permissions can name the exact word it does not know.
struct RoleRequest {
  std::string name;
  std::map<std::string, std::string> permissions;
};

}  // namespace corvantis::auth

namespace corvantis::json {
template <>
struct Binding<auth::CreateUserRequest> {
  static constexpr std::string_view name = "CreateUserRequest";
  // The order matters as well as the names, because a body can also be an array that gives the
  // members by position. Moving an entry would change what such a body means.
  static constexpr auto fields = std::tuple{
      required("username", &auth::CreateUserRequest::username),
      required("password", &auth::CreateUserRequest::password),
      defaulted("is_admin", &auth::CreateUserRequest::is_admin),
      defaulted("must_change_password", &auth::CreateUserRequest::must_change_password),
      // No role when left out, in either form: an array that ends early passes it over.
      defaulted("role_id", &auth::CreateUserRequest::role_id),
  };
};
template <>
struct Binding<auth::SetPasswordRequest> {
  static constexpr std::string_view name = "SetPasswordRequest";
  static constexpr auto fields = std::tuple{required("password", &auth::SetPasswordRequest::password)};
};
template <>
struct Binding<auth::SetAdminRequest> {
  static constexpr std::string_view name = "SetAdminRequest";
  // Required and not defaulted: with a default, a body that leaves the flag out would be taken as
  // false and demote the user.
  static constexpr auto fields = std::tuple{required("is_admin", &auth::SetAdminRequest::is_admin)};
};
template <>
struct Binding<auth::SetUserRoleRequest> {
  static constexpr std::string_view name = "SetUserRoleRequest";
  static constexpr auto fields = std::tuple{optional("role_id", &auth::SetUserRoleRequest::role_id)};
};
template <>
struct Binding<auth::RoleRequest> {
  static constexpr std::string_view name = "RoleRequest";
  // Permissions left out give an empty map and so a role without permissions. That holds for
  // updates too, where the set given is the whole new set.
  static constexpr auto fields = std::tuple{
      required("name", &auth::RoleRequest::name),
      defaulted("permissions", &auth::RoleRequest::permissions),
  };
};
}  // namespace corvantis::json

namespace corvantis::auth {

namespace {

using http::Response;
using http::Status;

using detail::read_body_as;

// Gives the id from the path, or the finished rejection that the handler returns as it is.
std::expected<db::Uuid, Response> id_param(const http::Request& request) {
  // Parameters are matched by position and not by name. One kind is listed, so a successful read
  // has one value, and it holds a UUID; the front() and get below depend on that.
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid};
  auto values = json::read_path_positional(request.params.items(), kKinds);
  if (!values) return std::unexpected(http::rejection_answer(values.error()));
  return std::get<db::Uuid>(values->front());
}

std::string uuid_text(const db::Uuid& id) { return boost::uuids::to_string(id); }

// Writes the object straight into the caller's string, so it can be nested in an object that is
// still being written there.
void write_permissions(std::string& out, const Permissions& permissions) {
  json::ObjectWriter w(out);
  for (const auto& [domain, level] : permissions) w.field(as_str(domain), as_str(level));
}

std::string role_view(const Role& role) {
  std::string out;
  {
    // The writer finishes the object when it goes out of scope, so this block has to end before
    // the string is returned.
    json::ObjectWriter w(out);
    w.field("id", role.id).field("name", role.name);
    write_permissions(w.key("permissions"), role.permissions);
  }
  return out;
}


Response no_such_user() { return http::text_answer(Status::not_found, "no such user"); }

// 404 or 409 for a write the store did not make. Recovery from a system nobody can administer
// would need the database itself, so the last administrator can be neither demoted nor deleted.
std::optional<Response> refusal_of(AdminKeepingWrite outcome) {
  // An empty result means that the write was made and the handler can go on to its success answer.
  switch (outcome) {
    case AdminKeepingWrite::Done: return std::nullopt;
    case AdminKeepingWrite::NoSuchUser: return no_such_user();
    case AdminKeepingWrite::LastAdministrator:
      return http::text_answer(Status::conflict,
                  "the last administrator cannot be demoted or deleted; make another user an administrator first");
  }
  // Each case above returns, so this is reached only by a value outside the enumerators, which
  // then counts as no refusal.
  return std::nullopt;
}
Response no_such_role() { return http::text_answer(Status::not_found, "no such role"); }

// The answer to a user or role write that failed: 400 with the message when the request
// caused it (a name already taken, also when a concurrent write wins at the unique index, or a
// role id that names no role). Anything else is the database's or the machine's fault (a full
// disk, an I/O error): 500 with a correlation id, since a client told 4xx never retries, and
// the engine's text stays in the log.
Response failed_write(const std::exception_ptr& failure) {
  try {
    // The pointer must not be null, so callers test it first. Rethrowing here lets a single set of
    // handlers sort the failures of creating a user, creating a role and updating a role.
    std::rethrow_exception(failure);
  } catch (const NameTaken& e) {
    return http::text_answer(Status::bad_request, e.message());
  } catch (const db::DatabaseError& e) {
    using Kind = db::DatabaseError::Kind;
    if (e.kind() == Kind::UniqueViolation || e.kind() == Kind::ForeignKeyViolation)
      return http::text_answer(Status::bad_request, e.message());
    return http::internal_error(e).to_response();
  } catch (...) {
    // The conversion works on the exception being handled, so it has to be called inside this
    // handler.
    return http::internal_error(current_exception_as_error()).to_response();
  }
}

// The pair that records one changed value. Inside one_member it gives, for a promotion,
// {"is_admin":{"new":true,"old":false}}.
json::Value old_new(json::Value before, json::Value after) {
  json::Object o;
  o.emplace("new", std::move(after));
  o.emplace("old", std::move(before));
  return json::Value(std::move(o));
}

json::Value one_member(std::string key, json::Value value) {
  json::Object o;
  o.emplace(std::move(key), std::move(value));
  return json::Value(std::move(o));
}

// Absent text becomes an explicit null, so taking the role "ops" away reads
// {"new":null,"old":"ops"} and keeps both sides.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// The role's name, null when there is none or it cannot be read.
boost::asio::awaitable<std::optional<std::string>> role_name_or_none(AuthStore& store, std::optional<db::Uuid> id) {
  std::optional<std::string> out;
  // Without an id the store is not asked at all.
  if (!id) co_return out;
  try {
    auto role = co_await store.get_role(*id);
    if (role) out = role->name;
  } catch (const Error&) {
    // A name that cannot be read is left out of the details, never fails the answer.
  }
  co_return out;
}

}  // namespace

// Turns the words of a request into typed permissions, or gives a 400 for the first word it does
// not know. The map is walked in key order and each domain is checked before its level, so of
// several bad entries the one with the smallest key is reported. An empty map is valid and gives
// no permissions.
std::expected<Permissions, http::ApiError> parse_role_permissions(const std::map<std::string, std::string>& words) {
  Permissions out;
  for (const auto& [key, value] : words) {
    const auto domain = domain_from_str(key);
    if (!domain) return std::unexpected(http::ApiError{Status::bad_request, "unknown domain '" + key + "'"});
    const auto level = permission_level_from_str(value);
    if (!level) return std::unexpected(http::ApiError{Status::bad_request, "unknown level '" + value + "'"});
    out[*domain] = *level;
  }
  return out;
}

// Describes a role for the journal details. An update builds both its old and its new side here,
// so the two have the same shape and differ only where the role does.
json::Value role_json_value(const db::Uuid& id, std::string_view name, const Permissions& permissions) {
  json::Object perms;
  for (const auto& [domain, level] : permissions) perms.emplace(std::string(as_str(domain)), json::Value(as_str(level)));
  json::Object o;
  o.emplace("id", json::Value(uuid_text(id)));
  o.emplace("name", json::Value(name));
  o.emplace("permissions", json::Value(std::move(perms)));
  return json::Value(std::move(o));
}

// ---- Users ---------------------------------------------------------------------------------

boost::asio::awaitable<Response> list_users(AuthStoreHandle store, http::Request) {
  try {
    // Users and roles are two separate reads. A role deleted between them leaves its user with a
    // role_id but no name, and role_name is then null.
    auto users = co_await store->list_users();
    auto roles = co_await store->list_roles();
    std::unordered_map<std::string, std::string> names;
    // Collected once, so that naming the roles takes one extra store call however many users there
    // are.
    for (const auto& r : roles) names.emplace(uuid_text(r.id), r.name);
    std::string out = "[";
    for (std::size_t i = 0; i < users.size(); ++i) {
      const auto& u = users[i];
      if (i) out += ',';
      // Lives for one round of the loop, so each object is closed before the next comma or the
      // final bracket is added. With no users the answer is "[]".
      json::ObjectWriter w(out);
      std::optional<std::string> role_name;
      if (u.role_id) {
        auto it = names.find(uuid_text(*u.role_id));
        if (it != names.end()) role_name = it->second;
      }
      w.field("id", u.id)
          .field("username", u.username)
          .field("is_admin", u.is_admin)
          .field("must_change_password", u.must_change_password)
          .field("created_at", u.created_at)
          .field("role_id", u.role_id)
          .field("role_name", role_name);
    }
    out += ']';
    co_return http::json_with_details(std::move(out));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

boost::asio::awaitable<Response> create_user(AuthStoreHandle store, http::Request request) {
  auto body = read_body_as<CreateUserRequest>(request);
  if (!body) co_return std::move(body.error());
  // Taken from the body before parts of it are moved away. The password is deliberately not among
  // the details.
  json::Object details;
  details.emplace("is_admin", json::Value(body->is_admin));
  details.emplace("must_change_password", json::Value(body->must_change_password));
  details.emplace("role_id", body->role_id ? json::Value(uuid_text(*body->role_id)) : json::Value(nullptr));
  try {
    // Checked before the store is called, so a refused password writes nothing. The text of the
    // error is the answer the client gets.
    validate_password(body->password);
  } catch (const Error& e) {
    co_return http::text_answer(Status::bad_request, e.what());
  }
  // Spaces around the name are dropped, so " ann " and "ann" are the same name to the store. The
  // password is passed on exactly as it was sent.
  std::string name(text::trim_white_space(body->username));
  std::optional<User> user;
  // Kept until after the try block, so that failed_write can choose the answer for whatever was
  // thrown, not just for one type.
  std::exception_ptr failure;
  try {
    user = co_await store->create_user(std::move(name), std::move(body->password), body->is_admin,
                                       body->must_change_password, body->role_id);
  } catch (...) {
    failure = std::current_exception();
  }
  // Past this check the user is set, which the dereferences below depend on.
  if (failure) co_return failed_write(failure);
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("id", user->id)
        .field("username", user->username)
        .field("is_admin", user->is_admin)
        .field("must_change_password", user->must_change_password)
        .field("role_id", user->role_id)
        .field("created_at", user->created_at);
  }
  co_return http::json_with_details(std::move(out), user->username, json::Value(std::move(details)));
}

boost::asio::awaitable<Response> delete_user(AuthStoreHandle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  try {
    // Read before the delete because the name cannot be looked up afterwards. It only labels the
    // answer, so a missing user is not reported here.
    auto before = co_await store->get_user(*id);
    // Deleting and keeping the last administrator are one store call. A check made here first
    // could be outdated by the time of the delete.
    const auto outcome = co_await store->delete_user_keeping_admin(*id);
    if (auto refused = refusal_of(outcome)) co_return std::move(*refused);
    std::optional<std::string> object;
    // Stays empty if the user was not there for the first read but was for the delete; the answer
    // then carries no name.
    if (before) object = before->username;
    co_return http::no_content_with_details(std::move(object));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

boost::asio::awaitable<Response> reset_user_password(AuthStoreHandle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_body_as<SetPasswordRequest>(request);
  if (!body) co_return std::move(body.error());
  try {
    // Comes before the user is looked up, so a bad password for an unknown id is answered with 400
    // and not 404.
    validate_password(body->password);
  } catch (const Error& e) {
    co_return http::text_answer(Status::bad_request, e.what());
  }
  try {
    auto before = co_await store->get_user(*id);
    const bool found = co_await store->set_password(*id, std::move(body->password));
    if (!found) co_return no_such_user();
    // Done after the password has changed, so that sessions opened with the old password up to
    // that point end as well. In the other order a login between the two steps would survive the
    // reset.
    co_await store->delete_user_sessions(*id);
    std::optional<std::string> object;
    if (before) object = before->username;
    co_return http::no_content_with_details(std::move(object));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

// Promotes or demotes a user, depending on the flag. The store alone judges whether a demotion
// would leave no administrator, and refusal_of turns that into a 409.
boost::asio::awaitable<Response> set_user_admin(AuthStoreHandle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_body_as<SetAdminRequest>(request);
  if (!body) co_return std::move(body.error());
  try {
    auto before = co_await store->get_user(*id);
    const auto outcome = co_await store->set_admin_keeping_one(*id, body->is_admin);
    if (auto refused = refusal_of(outcome)) co_return std::move(*refused);
    // Without the earlier state there is no old value to report, so the answer goes out without a
    // name or details.
    if (!before) co_return http::no_content_with_details();
    // The old value comes from the read before the write. Setting the flag to what it already was
    // still gives a pair, with both sides equal.
    co_return http::no_content_with_details(
        before->username, one_member("is_admin", old_new(json::Value(before->is_admin), json::Value(body->is_admin))));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

boost::asio::awaitable<Response> set_user_role(AuthStoreHandle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_body_as<SetUserRoleRequest>(request);
  if (!body) co_return std::move(body.error());
  // Declared outside the try block because the details further down need the old role id after the
  // write.
  std::optional<User> before;
  try {
    before = co_await store->get_user(*id);
    const bool found = co_await store->set_user_role(*id, body->role_id);
    if (!found) co_return no_such_user();
  } catch (const db::DatabaseError& e) {
    // The user's role must name a role; the schema refuses any other id.
    if (e.kind() == db::DatabaseError::Kind::ForeignKeyViolation) co_return no_such_role();
    co_return http::internal_error(e).to_response();
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
  // Looked up only after the write has succeeded. A name that cannot be read becomes null in the
  // details, so a change already made is not answered as an error.
  auto old_name = co_await role_name_or_none(*store, before ? before->role_id : std::nullopt);
  auto new_name = co_await role_name_or_none(*store, body->role_id);
  std::optional<std::string> object;
  if (before) object = before->username;
  co_return http::no_content_with_details(std::move(object),
                                          one_member("role", old_new(optional_text(old_name), optional_text(new_name))));
}

// ---- Roles ---------------------------------------------------------------------------------

boost::asio::awaitable<Response> list_roles(AuthStoreHandle store, http::Request) {
  try {
    auto roles = co_await store->list_roles();
    // The array is put together by hand from finished role objects, so an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < roles.size(); ++i) {
      if (i) out += ',';
      out += role_view(roles[i]);
    }
    out += ']';
    co_return http::json_with_details(std::move(out));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

boost::asio::awaitable<Response> create_role(AuthStoreHandle store, http::Request request) {
  auto body = read_body_as<RoleRequest>(request);
  if (!body) co_return std::move(body.error());
  // Trimmed in the same way when a role is updated, so both paths store names in the same form.
  std::string name(text::trim_white_space(body->name));
  // Unknown words are refused before the store is called, so no role is created with part of its
  // permissions.
  auto permissions = parse_role_permissions(body->permissions);
  if (!permissions) co_return permissions.error().to_response();
  std::optional<Role> role;
  std::exception_ptr failure;
  try {
    role = co_await store->create_role(std::move(name), std::move(*permissions));
  } catch (...) {
    failure = std::current_exception();
  }
  // The role is set only if nothing was thrown, so this check has to come before it is
  // dereferenced.
  if (failure) co_return failed_write(failure);
  // The name in the details is the one the store gave back and not the one in the request.
  co_return http::json_with_details(role_view(*role), role->name);
}

boost::asio::awaitable<Response> get_role(AuthStoreHandle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  try {
    // An empty result is a normal outcome and gives 404; only a thrown error gives 500.
    auto role = co_await store->get_role(*id);
    if (!role) co_return no_such_role();
    co_return http::json_with_details(role_view(*role));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

// Replaces a role's name and permissions as a whole. Nothing is merged with the old role, so a
// permission the body leaves out is not in the set handed to the store.
boost::asio::awaitable<Response> update_role(AuthStoreHandle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = read_body_as<RoleRequest>(request);
  if (!body) co_return std::move(body.error());
  std::string name(text::trim_white_space(body->name));
  auto permissions = parse_role_permissions(body->permissions);
  if (!permissions) co_return permissions.error().to_response();
  std::optional<Role> before;
  try {
    // Needed for the old side of the diff. If this read throws, the request ends here and nothing
    // has been written.
    before = co_await store->get_role(*id);
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
  bool found = false;
  std::exception_ptr failure;
  try {
    // The name and permissions are passed without a move, because the details below use them
    // again.
    found = co_await store->update_role(*id, name, *permissions);
  } catch (...) {
    failure = std::current_exception();
  }
  // Has to be tested before found: after an exception found is still false, and a failed write
  // would be answered as 404.
  if (failure) co_return failed_write(failure);
  if (!found) co_return no_such_role();
  std::optional<json::Value> details;
  if (before) {
    // Both sides use the id from the path's role, so the diff is about the name and the
    // permissions.
    details = journal::redacted_details_diff(role_json_value(before->id, before->name, before->permissions),
                                             role_json_value(*id, name, *permissions));
  }
  // The answer is labelled with the new name; the old one appears only through the diff. Without
  // an earlier state the details stay empty.
  co_return http::no_content_with_details(name, std::move(details));
}

boost::asio::awaitable<Response> delete_role(AuthStoreHandle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  try {
    // Read first, since the name is gone once the role is deleted. The result of the delete, and
    // not this read, decides between 404 and success.
    auto before = co_await store->get_role(*id);
    const bool deleted = co_await store->delete_role(*id);
    if (!deleted) co_return no_such_role();
    std::optional<std::string> object;
    if (before) object = before->name;
    co_return http::no_content_with_details(std::move(object));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

}  // namespace corvantis::auth
