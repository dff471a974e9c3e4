// Values of the CQL column types the system's Cassandra tables use, as bound to statements and
// as read back from result rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

namespace corvantis::cql {

// Cassandra timestamps are milliseconds since the Unix epoch.
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// A timestamp from a clock reading. Rounds toward the past so times before 1970 land in the
// millisecond that contains them.
inline Timestamp to_timestamp(std::chrono::system_clock::time_point t) noexcept {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

struct Value;

struct Blob {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
struct List {
  std::vector<Value> items;
  friend bool operator==(const List&, const List&);
};
struct Set {
  std::vector<Value> items;
  friend bool operator==(const Set&, const Set&);
};
struct Map {
  std::vector<std::pair<Value, Value>> entries;
  friend bool operator==(const Map&, const Map&);
};
struct Null {
  friend bool operator==(Null, Null) = default;
};

// One CQL value. The alternative decides how it is written on the wire: text for text, varchar
// and ascii; int64 for bigint and counter; int32 for int (smallint and tinyint read as int32);
// double for double (float reads as double).
struct Value {
  using Data = std::variant<Null, std::string, std::int64_t, std::int32_t, double, bool, Timestamp,
                            boost::uuids::uuid, Blob, List, Set, Map>;
  Data data;

  Value() = default;
  Value(Null) {}
  Value(std::string v) : data(std::move(v)) {}
  Value(std::string_view v) : data(std::string(v)) {}
  Value(const char* v) : data(std::string(v)) {}
  Value(std::int64_t v) : data(v) {}
  Value(std::int32_t v) : data(v) {}
  Value(double v) : data(v) {}
  Value(bool v) : data(v) {}
  Value(Timestamp v) : data(v) {}
  Value(boost::uuids::uuid v) : data(v) {}
  Value(Blob v) : data(std::move(v)) {}
  Value(List v) : data(std::move(v)) {}
  Value(Set v) : data(std::move(v)) {}
  Value(Map v) : data(std::move(v)) {}

  bool is_null() const noexcept { return std::holds_alternative<Null>(data); }

  // Typed reads; a value of another type (or null) throws corvantis::Error naming both types.
  const std::string& as_text() const;
  std::int64_t as_bigint() const;
  std::int32_t as_int() const;
  double as_double() const;
  bool as_bool() const;
  Timestamp as_timestamp() const;
  const boost::uuids::uuid& as_uuid() const;
  const Blob& as_blob() const;
  const List& as_list() const;
  const Set& as_set() const;
  const Map& as_map() const;

  // "null", "text", "bigint", "int", "double", "boolean", "timestamp", "uuid", "blob", "list",
  // "set" or "map".
  std::string_view type_name() const noexcept;

  friend bool operator==(const Value&, const Value&) = default;
};

inline bool operator==(const List& a, const List& b) { return a.items == b.items; }
inline bool operator==(const Set& a, const Set& b) { return a.items == b.items; }
inline bool operator==(const Map& a, const Map& b) { return a.entries == b.entries; }

}  // namespace corvantis::cql
