/*
 * Gives checked access to the variant inside a Value: the as_ methods go through one template,
 * which returns the held alternative or throws, and type_name supplies the found type for the
 * message. Nothing is converted, so a reader must ask for the exact type stored.
 */
#include "cql/value.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace corvantis::cql {

namespace {

template <class T>
const T& get_as(const Value& v, std::string_view wanted) {
  // A reference into v itself, valid only while that Value lives and keeps this alternative.
  if (const auto* p = std::get_if<T>(&v.data)) return *p;
  throw corvantis::Error(fmt::format("expected a CQL {} value, found {}", wanted, v.type_name()));
}

}  // namespace

std::string_view Value::type_name() const noexcept {
  // Indexed by the variant's position, so the order must follow Value::Data: an int32 is
  // alternative 3 and gives "int". A new alternative needs its name at the same place.
  static constexpr std::string_view names[] = {"null",      "text", "bigint", "int",
                                               "double",    "boolean", "timestamp", "uuid",
                                               "blob",      "list", "set",    "map"};
  return names[data.index()];
}

const std::string& Value::as_text() const { return get_as<std::string>(*this, "text"); }
// No widening: an int32 value throws "expected a CQL bigint value, found int".
std::int64_t Value::as_bigint() const { return get_as<std::int64_t>(*this, "bigint"); }
std::int32_t Value::as_int() const { return get_as<std::int32_t>(*this, "int"); }
double Value::as_double() const { return get_as<double>(*this, "double"); }
bool Value::as_bool() const { return get_as<bool>(*this, "boolean"); }
Timestamp Value::as_timestamp() const { return get_as<Timestamp>(*this, "timestamp"); }
const boost::uuids::uuid& Value::as_uuid() const {
  return get_as<boost::uuids::uuid>(*this, "uuid");
}
const Blob& Value::as_blob() const { return get_as<Blob>(*this, "blob"); }
const List& Value::as_list() const { return get_as<List>(*this, "list"); }
const Set& Value::as_set() const { return get_as<Set>(*this, "set"); }
const Map& Value::as_map() const { return get_as<Map>(*this, "map"); }

}  // namespace corvantis::cql
