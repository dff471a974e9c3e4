/*
 * Converts a recipient to and from its stored JSON form, and buffers a stored column text for the
 * typed list readers. Reading tries the bare UUID string first and falls back to the role object;
 * both writers branch on is_role() and must keep producing these same two shapes, or a saved list
 * would not read back.
 */
#include "config_store/json_columns.hpp"

#include "json/write.hpp"

namespace corvantis::config_store {
namespace {
struct RoleForm {
  Uuid role{};
};
}  // namespace
}  // namespace corvantis::config_store

namespace corvantis::json {

template <>
struct Binding<config_store::RoleForm> {
  static constexpr std::string_view name = "Role";
  static constexpr auto fields = std::tuple{required("role", &config_store::RoleForm::role)};
};

std::optional<config_store::RecipientRef> Binding<config_store::RecipientRef>::from_content(const Content& c) {
  if (c.kind == Content::Kind::string) {
    // A string that is no UUID falls through to the RoleForm read, which refuses it, so "nobody"
    // fails instead of becoming a user.
    if (auto id = parse_uuid(c.s)) return T::user(*id);
  }
  return T::role(read_content<config_store::RoleForm>(c).role);
}

void Binding<config_store::RecipientRef>::write(std::string& out, const T& r) {
  if (!r.is_role()) {
    write_uuid(out, r.id);
    return;
  }
  ObjectWriter w(out);
  write_uuid(w.key("role"), r.id);
}

Value Binding<config_store::RecipientRef>::to_value(const T& r) {
  if (!r.is_role()) return Value(format_uuid(r.id));
  Object o;
  o.insert_or_assign("role", Value(format_uuid(r.id)));
  return Value(std::move(o));
}

}  // namespace corvantis::json

namespace corvantis::config_store::detail {

std::expected<json::Content, json::ReadError> buffer_stored_text(std::string_view text) {
  json::TextIn in(text);
  try {
    json::Content c = in.buffer();
    // Anything left after the first JSON value fails the read as well.
    in.reader().expect_end();
    return c;
  } catch (json::ReadFailure& f) {
    f.error.path.clear();
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace corvantis::config_store::detail
