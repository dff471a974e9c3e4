// The free JSON value of the system (stored documents, payloads, details, tool calls) and
// its text reader and compact writer. Objects keep their keys in ascending byte order, and
// integers stay integers, distinct from floats (3 and 3.0 are different values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvantis::json {

class Value;
using Array = std::vector<Value>;
// Byte-order comparison of std::string: the writer needs no extra sort.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Integers: a non-negative value is held as unsigned, a negative one as signed, so equal
  // numbers compare equal however they were built.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0)
        v_ = static_cast<std::int64_t>(i);
      else
        v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) noexcept : v_(d) {}
  Value(float d) noexcept : v_(static_cast<double>(d)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  Kind kind() const noexcept;
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_bool() const noexcept { return v_.index() == 1; }
  bool is_number() const noexcept { return v_.index() >= 2 && v_.index() <= 4; }
  // An integer of either sign (never a float, even a whole one).
  bool is_integer() const noexcept { return v_.index() == 2 || v_.index() == 3; }
  bool is_float() const noexcept { return v_.index() == 4; }
  bool is_string() const noexcept { return v_.index() == 5; }
  bool is_array() const noexcept { return v_.index() == 6; }
  bool is_object() const noexcept { return v_.index() == 7; }

  // Typed access: nothing when the value is not of that kind (or, for integers, does not fit).
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  // Any number, integers converted.
  std::optional<double> as_f64() const noexcept;
  const std::string* as_string() const noexcept { return std::get_if<5>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<6>(&v_); }
  Array* as_array() noexcept { return std::get_if<6>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<7>(&v_); }
  Object* as_object() noexcept { return std::get_if<7>(&v_); }

  // Object member by key; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const noexcept;
  // Object member, creating it (and turning a null into an empty object) as needed.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value&, const Value&) = default;

  // The underlying alternatives, for exhaustive visiting: null, bool, negative int64,
  // non-negative uint64, double, string, array, object.
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                               Array, Object>;
  const Storage& storage() const noexcept { return v_; }

 private:
  Storage v_;
};

// One step from the top of a document down to the value being read when a failure happened.
struct PathSegment {
  enum class Kind : std::uint8_t { index, key, variant, unknown };
  Kind kind = Kind::unknown;
  std::string key;  // key and variant segments
  std::size_t index = 0;
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// "subnets[0].ip": "." between segments except before an index; "?" for an unknown one.
std::string path_text(const std::vector<PathSegment>& path);

// A failure of a reader. `line` is 0 when there is no position (value-mode reading); `path`
// leads to the innermost value that failed (empty for free-value parsing).
struct ReadError {
  enum class Category : std::uint8_t { syntax, eof, data };
  Category category = Category::syntax;
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<PathSegment> path;

  bool is_data() const noexcept { return category == Category::data; }
  // "path: " when the path has a segment that is not unknown, the message, then
  // " at line L column C" when there is a position.
  std::string to_string() const;
};

struct ParseOptions {
  // Arrays and objects that may be open at once is this minus one.
  std::size_t depth_budget = 128;
  // Text after the first value: refused with "trailing characters" (white space allowed),
  // or left unexamined (request bodies).
  bool allow_trailing = false;
};

// Reads one JSON text. Duplicate object keys keep the last value, as for any map.
std::expected<Value, ReadError> parse(std::string_view text, const ParseOptions& options = {});

// Compact text, object keys in ascending byte order, floats by the system's float rule.
std::string write(const Value& value);
void write(const Value& value, std::string& out);

}  // namespace corvantis::json
