// List-valued fields of configuration records kept in JSON columns (subnets, profile names,
// device ids, weekdays, recipients, escalation steps): their element types and one conversion
// between a list and its stored JSON array, shared by every store that keeps such a column.
//
//   db::Json stored = list_column_json(window.subnets);            // for binding
//   auto subnets = read_list_column_text<SubnetTarget>(row_text);   // std::expected
//
// Reading is all or nothing: the first element that does not read fails the whole list with the
// JSON reader's message (no path, no position), so a store can refuse the row as it stands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "db/sql.hpp"
#include "json/typed.hpp"
#include "json/value.hpp"

namespace corvantis::config_store {

using Uuid = boost::uuids::uuid;

// One IPv4 subnet as an operator wrote it: an address of the block and a dotted mask. Neither
// text is checked when stored or read; the tests that use a subnet skip one that is not valid.
struct SubnetTarget {
  std::string ip;
  std::string mask;
  friend bool operator==(const SubnetTarget&, const SubnetTarget&) = default;
};

// Who receives a notification: one user, or every user holding a role.
struct RecipientRef {
  enum class Kind : std::uint8_t { User, Role };
  Kind kind = Kind::User;
  Uuid id{};

  static RecipientRef user(const Uuid& user_id) { return RecipientRef{Kind::User, user_id}; }
  static RecipientRef role(const Uuid& role_id) { return RecipientRef{Kind::Role, role_id}; }
  bool is_role() const noexcept { return kind == Kind::Role; }
  friend bool operator==(const RecipientRef&, const RecipientRef&) = default;
};

// One escalation step of a notification rule: from `after_repeats` repeats of an alert on, its
// recipients replace the rule's own.
struct EscalationLevel {
  std::uint32_t after_repeats = 0;
  std::vector<RecipientRef> recipients;
  // Carried into the alert's escalation reason.
  std::optional<std::string> reason;
  friend bool operator==(const EscalationLevel&, const EscalationLevel&) = default;
};

// The stored JSON array of a list: elements in list order, objects with sorted keys and every
// member present (an absent reason as null); an empty list is []. Writing cannot fail.
template <class T>
json::Value list_column_value(const std::vector<T>& list) {
  return json::to_value(list);
}
template <class T>
db::Json list_column_json(const std::vector<T>& list) {
  return db::Json(json::write(list_column_value(list)));
}

namespace detail {
// Buffers a stored JSON text keeping repeated object keys, so a record element that names a
// member twice can be refused instead of silently keeping the last value.
std::expected<json::Content, json::ReadError> buffer_stored_text(std::string_view text);

template <class T>
std::expected<std::vector<T>, json::ReadError> read_list_content(const json::Content& content) {
  json::ContentIn in(content, json::ContentIn::Mode::value);
  try {
    return json::read_value<std::vector<T>>(in);
  } catch (json::ReadFailure& f) {
    f.error.path.clear();
    return std::unexpected(std::move(f.error));
  }
}
}  // namespace detail

// Reads a list from its stored value: anything but an array fails ("invalid type: …, expected a
// sequence"), then each element by its type's rules, the first failure ending the read.
template <class T>
std::expected<std::vector<T>, json::ReadError> read_list_column(const json::Value& stored) {
  return detail::read_list_content<T>(json::Content::from_value(stored));
}
// The same from the column's text as the database keeps it; a repeated member of an element
// fails with "duplicate field `…`".
template <class T>
std::expected<std::vector<T>, json::ReadError> read_list_column_text(std::string_view stored_text) {
  auto content = detail::buffer_stored_text(stored_text);
  if (!content) return std::unexpected(std::move(content.error()));
  return detail::read_list_content<T>(*content);
}

}  // namespace corvantis::config_store

namespace corvantis::json {

// An object {ip, mask} or the array [ip, mask].
template <>
struct Binding<config_store::SubnetTarget> {
  using T = config_store::SubnetTarget;
  static constexpr std::string_view name = "SubnetTarget";
  static constexpr auto fields = std::tuple{
      required("ip", &T::ip),
      required("mask", &T::mask),
  };
};

// A user is the UUID string; a role is the object {"role": UUID string}. A value that is
// neither fails with the one untagged message, whatever went wrong inside.
template <>
struct Binding<config_store::RecipientRef> {
  using T = config_store::RecipientRef;
  static constexpr bool custom = true;
  static constexpr std::string_view name = "RecipientRef";
  static std::optional<T> from_content(const Content& c);
  template <class In>
  static T read(In& in) {
    return read_untagged<T>(in, name, [](const Content& c) { return from_content(c); });
  }
  static void write(std::string& out, const T& r);
  static Value to_value(const T& r);
};

template <>
struct Binding<config_store::EscalationLevel> {
  using T = config_store::EscalationLevel;
  static constexpr std::string_view name = "EscalationLevel";
  static constexpr auto fields = std::tuple{
      required("after_repeats", &T::after_repeats),
      defaulted("recipients", &T::recipients),
      defaulted("reason", &T::reason),
  };
};

}  // namespace corvantis::json
