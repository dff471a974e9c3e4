// The values of the Rhai scripting language: unit, booleans, 64-bit integers and floats,
// characters, strings, arrays, object maps, byte arrays, ranges, function pointers and
// timestamps, with the language's type names and display/debug texts.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvantis::rhai {

class Value;
struct FnPtr;

using Array = std::vector<Value>;
// Object maps keep their keys in ascending byte order, so iteration is sorted.
using Map = std::map<std::string, Value, std::less<>>;
using Blob = std::vector<std::uint8_t>;

struct Unit {
  bool operator==(const Unit&) const = default;
};

// `start..end` or `start..=end`; `step` is 1 except for ranges made by `range(a, b, step)`.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool inclusive = false;
  std::int64_t step = 1;
};

struct Timestamp {
  std::chrono::steady_clock::time_point at;
};

enum class Kind : std::uint8_t {
  Unit,
  Bool,
  Int,
  Float,
  Char,
  String,
  Array,
  Map,
  Blob,
  Range,
  FnPtr,
  Timestamp,
};

// A script value. Strings, arrays, maps and blobs are shared behind reference-counted
// pointers and copied on the first write while shared, so a value behaves as a copy
// (assignment never aliases) yet passing it around costs one counter increment.
class Value {
 public:
  using Storage = std::variant<Unit, bool, std::int64_t, double, char32_t, std::shared_ptr<std::string>,
                               std::shared_ptr<Array>, std::shared_ptr<Map>, std::shared_ptr<Blob>, Range,
                               std::shared_ptr<const FnPtr>, Timestamp>;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Frees nested arrays and maps without recursion, so a deeply nested value built by a
  // script cannot exhaust the stack when it goes away.
  ~Value() {
    if (v_.index() == 6 || v_.index() == 7) release_children();
  }
  Value(Unit) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char32_t> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double f) : v_(f) {}
  Value(std::string s) : v_(std::make_shared<std::string>(std::move(s))) {}
  Value(std::string_view s) : v_(std::make_shared<std::string>(s)) {}
  Value(const char* s) : v_(std::make_shared<std::string>(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  Value(Blob b) : v_(std::make_shared<Blob>(std::move(b))) {}
  Value(Range r) : v_(r) {}
  Value(Timestamp t) : v_(t) {}
  Value(std::shared_ptr<const FnPtr> f) : v_(std::move(f)) {}
  static Value character(char32_t c) {
    Value v;
    v.v_ = c;
    return v;
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }
  bool is_unit() const noexcept { return kind() == Kind::Unit; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  char32_t as_char() const { return std::get<char32_t>(v_); }
  const std::string& as_string() const { return *std::get<std::shared_ptr<std::string>>(v_); }
  const Array& as_array() const { return *std::get<std::shared_ptr<Array>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<Map>>(v_); }
  const Blob& as_blob() const { return *std::get<std::shared_ptr<Blob>>(v_); }
  const Range& as_range() const { return std::get<Range>(v_); }
  const FnPtr& as_fn_ptr() const { return *std::get<std::shared_ptr<const FnPtr>>(v_); }
  const std::shared_ptr<const FnPtr>& fn_ptr_handle() const { return std::get<std::shared_ptr<const FnPtr>>(v_); }
  Timestamp as_timestamp() const { return std::get<Timestamp>(v_); }

  // Writable access; copies the contents first when another value shares them.
  std::string& string_mut();
  Array& array_mut();
  Map& map_mut();
  Blob& blob_mut();

  const Storage& storage() const noexcept { return v_; }

  // What the evaluator charges operations by: the bytes of a string, the elements of an array
  // or blob, the entries of a map (nested values not counted); 0 for other kinds.
  std::size_t data_size() const noexcept;
  // True when a string, array, map or blob shares its storage with another value, so the
  // first write copies all of it.
  bool shares_data() const noexcept;
  // The address of the storage of a string, array, map or blob, else null: it changes when a
  // write copies shared storage or a function puts a new value in place.
  const void* data_identity() const noexcept;

  // The language's type name: "()", "bool", "i64", "f64", "char", "string", "array", "map",
  // "blob", "range" or "range=", "Fn", "timestamp".
  std::string_view type_name() const noexcept;
  // What `print` and `to_string` show: strings and characters bare, unit as "".
  std::string to_display() const;
  // What `debug` and `to_debug` show: strings quoted and escaped, unit as "()".
  std::string to_debug() const;

 private:
  void release_children() noexcept;
  std::string to_debug_at(int depth) const;
  Storage v_;
};

std::string_view kind_name(Kind k) noexcept;

// Equality as the `==` operator and `in` define it: integers and floats compare by value,
// characters equal one-character strings, arrays and maps compare element-wise, and values
// of unrelated types are unequal.
bool values_equal(const Value& a, const Value& b);
// The same, adding to `work` what the comparison visited: the elements and entries it walked
// and the bytes of text it compared.
bool values_equal(const Value& a, const Value& b, std::size_t& work);

// Float text: a whole number keeps ".0", very large or very small magnitudes use exponent form.
std::string format_float(double f);

namespace detail {
struct ScriptLib;
struct FnDef;
}  // namespace detail

// A function pointer: a function name with curried leading arguments; a closure also keeps
// its definition, the compiled script that holds it and the variables it captured.
struct FnPtr {
  std::string name;
  std::vector<Value> curry;
  std::shared_ptr<const detail::ScriptLib> lib;
  const detail::FnDef* closure = nullptr;
  std::vector<std::pair<std::string, std::shared_ptr<Value>>> captures;

  bool is_anonymous() const noexcept { return closure != nullptr; }
};

}  // namespace corvantis::rhai
