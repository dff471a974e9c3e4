// Writing JSON text straight into a byte buffer: the exact forms of strings, numbers, times and
// UUIDs, and a small object/array writer for records written in their declared field order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/uuid/uuid.hpp>

#include "json/value.hpp"

namespace corvantis::json {

// A JSON string: `"` and `\` escaped, \b \t \n \f \r by letter, other control characters as
// \u00xx (lower-case hex); "/" , U+007F and non-ASCII bytes written unchanged.
void write_string(std::string& out, std::string_view text);

// Integers: plain decimal.
void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);

// Floats: shortest round-trip digits; plain notation with ".0" for whole numbers when the
// decimal exponent lies in [-5, 15], else "1e+16", "1.5e-7"; "-0.0"; NaN and infinities null.
void write_f64(std::string& out, double v);
std::string format_f64(double v);  // the same text, on its own (non-finite gives "null")

using TimePoint = std::chrono::system_clock::time_point;
// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z" (fraction only when non-zero, 3/6/9 digits by
// exact divisibility), without the quotes.
std::string format_time(TimePoint t);
// The same in quotes, as a JSON string.
void write_time(std::string& out, TimePoint t);
// Hyphenated lower-case text, without quotes.
std::string format_uuid(const boost::uuids::uuid& id);
void write_uuid(std::string& out, const boost::uuids::uuid& id);

// Writes an object's members in the order the caller gives them; every `field` call writes
// the separator, the key and the colon, then the value.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // For writing keys into an object that an enclosing writer opened and will close.
  struct Continue {};
  ObjectWriter(std::string& out, Continue, bool has_members) : out_(out), first_(!has_members) {
    closed_ = true;
  }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { close(); }

  // Writes `,"key":` and returns the buffer, for the caller to append the value.
  std::string& key(std::string_view key);

  ObjectWriter& field(std::string_view k, std::string_view v) { return write_string(key(k), v), *this; }
  ObjectWriter& field(std::string_view k, const char* v) { return field(k, std::string_view(v)); }
  ObjectWriter& field(std::string_view k, const std::string& v) { return field(k, std::string_view(v)); }
  ObjectWriter& field(std::string_view k, bool v) { return key(k).append(v ? "true" : "false"), *this; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  ObjectWriter& field(std::string_view k, I v) {
    if constexpr (std::is_signed_v<I>)
      write_i64(key(k), static_cast<std::int64_t>(v));
    else
      write_u64(key(k), static_cast<std::uint64_t>(v));
    return *this;
  }
  ObjectWriter& field(std::string_view k, double v) { return write_f64(key(k), v), *this; }
  ObjectWriter& field(std::string_view k, TimePoint v) { return write_time(key(k), v), *this; }
  ObjectWriter& field(std::string_view k, const boost::uuids::uuid& v) {
    return write_uuid(key(k), v), *this;
  }
  ObjectWriter& field(std::string_view k, const Value& v) { return write(v, key(k)), *this; }
  ObjectWriter& field(std::string_view k, std::nullptr_t) { return key(k).append("null"), *this; }
  // An optional value: the key is always written, null when absent.
  // g++ 12 with sanitizers wrongly thinks an inlined empty temporary is read here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  template <class T>
  ObjectWriter& field(std::string_view k, const std::optional<T>& v) {
    if (!v) return field(k, nullptr);
    return field(k, *v);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  void close() {
    if (!closed_) out_.push_back('}');
    closed_ = true;
  }

 private:
  std::string& out_;
  bool first_ = true;
  bool closed_ = false;
};

}  // namespace corvantis::json
