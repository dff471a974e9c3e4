// The declarative typed reader and writer. A record is described once by a `Binding`
// specialization (its name and its fields, each required, optional or defaulted), and the same
// description reads it from JSON text (request bodies: member paths, positions, nesting budget),
// from a JSON value (stored documents and job payloads: no position) and writes it as text in
// declared field order or as a JSON value with sorted keys.
//
//   template <> struct corvantis::json::Binding<Ping> {
//     static constexpr std::string_view name = "Ping";
//     static constexpr auto fields = std::tuple{
//         required("ip", &Ping::ip),
//         optional("note", &Ping::note),                         // std::optional member
//         defaulted("port", &Ping::port, [] { return std::uint16_t{161}; }),
//     };
//   };
//
// Enumerations read and written as words specialize `Words<E>` (words in variant order).
// Values with their own reading rule set `custom = true` and provide `read(In&)`, `write` and
// `to_value`: see Binding<Schedule> (untagged, via read_untagged) and Binding<SshAuth>
// (internally tagged, via split_tagged) in core_forms.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "core/types.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace corvantis::json {

// ---- buffered content ------------------------------------------------------------------------

// Everything a JSON text said, uninterpreted: integers apart from floats, object members in
// document order with repeated keys kept. Values with alternatives are read from it.
struct Content {
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };
  Kind kind = Kind::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> items;
  std::vector<std::pair<std::string, Content>> members;

  static Content from_value(const Value& v);
  static Content from_number(const Number& n);
  // Repeated keys keep the last value.
  Value to_value() const;
};

// The JSON kind of the value about to be read.
enum class Token : std::uint8_t { null, boolean, number, string, array, object };

std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> words);
// "struct T with N elements" / "with 1 element".
std::string struct_with_elements(std::string_view prefix, std::string_view name, std::size_t count);

// ---- the two sources ---------------------------------------------------------------------------

// Reading from JSON text, tracking the member path and the nesting budget.
class TextIn {
 public:
  static constexpr bool is_text = true;
  TextIn(std::string_view text, std::size_t depth_budget = 128) : r_(text, depth_budget) {
    r_.set_path(&path_);
  }
  TextIn(const TextIn&) = delete;
  TextIn& operator=(const TextIn&) = delete;

  Token peek();
  void read_null();
  bool read_bool();
  Number read_number();
  std::string read_string();
  // The word's index in `words`, by the direct body rule: a string, or a one-member object
  // whose value is null; other shapes are the syntax error "expected value".
  std::size_t read_word(std::span<const std::string_view> words, bool empty_object_as_unit);
  // An externally tagged value {"Word": value}: takes the opening brace, the word and the
  // colon and returns the word's index; the caller reads the value, then calls end_variant.
  std::size_t begin_variant(std::span<const std::string_view> words);
  void end_variant();

  // Data failures. `invalid_type` describes (and takes) the scalar at the current position.
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void fail_found(std::string_view what, const std::string& found, std::string_view expected);
  [[noreturn]] void data(std::string message);
  // A failure whose position is settled by the enclosing array or object (values read whole
  // before they are matched).
  [[noreturn]] void data_unplaced(std::string message);

  struct Seq {
    bool first = true;
    std::size_t index = 0;  // of the next element
  };
  Seq begin_array();
  bool next_element(Seq& s);
  // The end of a list or of a record's array form: anything but "]" is a syntax error.
  void end_array(Seq& s, bool record, std::size_t consumed);
  struct Obj {
    bool first = true;
  };
  Obj begin_object();
  bool next_key(Obj& o, std::string& key);
  void before_value(Obj&) { r_.map_colon(); }
  void end_object(Obj&);
  void skip_value() { r_.skip_value(); }
  // Settles the position of an unplaced failure inside an array or object being read.
  void settle(ReadFailure& f, bool object);

  Content buffer();
  Value read_free_value();

  void push_key(std::string_view k) { path_.push_back({PathSegment::Kind::key, std::string(k), 0}); }
  void push_index(std::size_t i) { path_.push_back({PathSegment::Kind::index, {}, i}); }
  void push_variant(std::string_view k) {
    path_.push_back({PathSegment::Kind::variant, std::string(k), 0});
  }
  void pop() { path_.pop_back(); }
  const std::vector<PathSegment>& path() const noexcept { return path_; }

  TextReader& reader() noexcept { return r_; }

 private:
  // After the opening brace has been seen: the single key (a word of `words`) and its colon.
  std::size_t open_variant_object(std::span<const std::string_view> words);

  TextReader r_;
  std::vector<PathSegment> path_;
};

// Reading from a value already in memory: a JSON value (value mode: "unit value" for null,
// extra array elements "expected fewer elements in array") or buffered content (content mode:
// extra elements "expected N elements in sequence"). No positions, no path.
class ContentIn {
 public:
  static constexpr bool is_text = false;
  enum class Mode : std::uint8_t { value, content };
  ContentIn(const Content& c, Mode mode) : cur_(&c), mode_(mode) {}

  const Content& current() const noexcept { return *cur_; }
  Mode mode() const noexcept { return mode_; }

  Token peek();
  void read_null() {}
  bool read_bool() { return cur_->b; }
  Number read_number();
  std::string read_string() { return cur_->s; }
  std::size_t read_word(std::span<const std::string_view> words, bool empty_object_as_unit);
  std::size_t begin_variant(std::span<const std::string_view> words);
  void end_variant() {}

  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void fail_found(std::string_view what, const std::string& found, std::string_view expected);
  [[noreturn]] void data(std::string message);
  [[noreturn]] void data_unplaced(std::string message) { data(std::move(message)); }

  struct Seq {
    const Content* node = nullptr;
    std::size_t index = 0;
  };
  Seq begin_array() { return Seq{cur_, 0}; }
  bool next_element(Seq& s);
  void end_array(Seq& s, bool record, std::size_t consumed);
  struct Obj {
    const Content* node = nullptr;
    std::size_t next = 0;
  };
  Obj begin_object() { return Obj{cur_, 0}; }
  bool next_key(Obj& o, std::string& key);
  void before_value(Obj&) {}
  void end_object(Obj&) {}
  void skip_value() {}
  void settle(ReadFailure&, bool) {}

  Content buffer() { return *cur_; }
  Value read_free_value() { return cur_->to_value(); }

  void push_key(std::string_view) {}
  void push_index(std::size_t) {}
  void push_variant(std::string_view) {}
  void pop() {}

  static std::string describe(const Content& c, Mode mode);

 private:
  const Content* cur_;
  Mode mode_;
};

// ---- descriptions ---------------------------------------------------------------------------------

template <class T>
struct Binding;  // records and values with their own reading rule

template <class E>
struct Words;  // enumerations written as words: static constexpr std::array words

enum class Presence : std::uint8_t { required, optional, defaulted };

template <class C, class M, class D = std::nullptr_t>
struct Field {
  std::string_view name;
  M C::*member;
  Presence presence;
  D make_default;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view name, M C::*member) {
  return {name, member, Presence::required, nullptr};
}
// An optional member: absent or null is none. In the array form its element is still needed.
template <class C, class M>
constexpr Field<C, M> optional(std::string_view name, M C::*member) {
  return {name, member, Presence::optional, nullptr};
}
// Absent (in either form) takes the default; null is refused unless the member is optional.
template <class C, class M, class D>
constexpr Field<C, M, D> defaulted(std::string_view name, M C::*member, D make_default) {
  return {name, member, Presence::defaulted, make_default};
}
template <class C, class M>
constexpr auto defaulted(std::string_view name, M C::*member) {
  return defaulted(name, member, [] { return M{}; });
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V, class C, class A>
struct is_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept HasFields = requires { Binding<T>::fields; };
template <class T>
concept HasCustomRead = requires { Binding<T>::custom; };
template <class T>
concept HasWords = requires { Words<T>::words; };

template <class E>
constexpr bool empty_object_as_unit() {
  if constexpr (requires { Words<E>::empty_object_as_unit; })
    return Words<E>::empty_object_as_unit;
  else
    return false;
}
}  // namespace detail

using TimePoint = std::chrono::system_clock::time_point;

// Text readers shared with query strings and path parameters; nothing on success.
std::optional<std::string> uuid_parse_error(std::string_view text);
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text, std::string* reason = nullptr);
// RFC 3339 date and time ("T", "t" or a space; "Z", ±hh:mm or "UTC"), converted to UTC; the
// date reader's reason on failure.
std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text);
// "H:M[:S[.frac]]" with one or two digits per number and white space around each part.
std::optional<TimeOfDay> parse_time_of_day_text(std::string_view text);

// ---- reading ----------------------------------------------------------------------------------------

template <class T, class In>
T read_value(In& in);

namespace detail {

template <class I, class In>
I read_integer(In& in, std::string_view name) {
  if (in.peek() != Token::number) in.invalid_type(name);
  Number n = in.read_number();
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        in.fail_found("invalid value", "integer `" + std::to_string(n.u) + "`", name);
      return static_cast<I>(n.u);
    case Number::Kind::i64:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= std::numeric_limits<I>::min()) return static_cast<I>(n.i);
      }
      in.fail_found("invalid value", "integer `" + std::to_string(n.i) + "`", name);
    case Number::Kind::f64: break;
  }
  in.fail_found("invalid type", "floating point `" + format_f64_plain(n.f) + "`", name);
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T, class In>
T read_record(In& in) {
  using B = Binding<T>;
  constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(B::fields)>>;
  T out{};
  Token t = in.peek();
  if (t == Token::object) {
    static constexpr auto names = std::apply(
        [](const auto&... f) { return std::array<std::string_view, count>{f.name...}; }, B::fields);
    auto read_field = [&]<std::size_t... I>(std::size_t which, std::index_sequence<I...>) {
      ((I == which ? (void)(out.*(std::get<I>(B::fields).member) =
                                read_value<std::remove_cvref_t<decltype(out.*(std::get<I>(B::fields).member))>>(in))
                   : void()),
       ...);
    };
    std::array<bool, count> seen{};
    auto obj = in.begin_object();
    try {
      std::string key;
      // Documents usually list the keys in declared order: try the one after the last first.
      std::size_t hint = 0;
      while (in.next_key(obj, key)) {
        std::size_t found = count;
        if (hint < count && names[hint] == key) {
          found = hint;
        } else {
          for (std::size_t k = 0; k < count; ++k)
            if (names[k] == key) {
              found = k;
              break;
            }
        }
        // A repeated key fails right after the key, before its value is looked at.
        if (found != count && seen[found]) in.data("duplicate field `" + key + "`");
        in.before_value(obj);
        in.push_key(key);
        if (found == count) {
          in.skip_value();
        } else {
          seen[found] = true;
          read_field(found, std::make_index_sequence<count>{});
          hint = found + 1;
        }
        in.pop();
      }
    } catch (ReadFailure& f) {
      in.settle(f, true);
      throw;
    }
    in.end_object(obj);
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!seen[idx]) {
                  if (f.presence == Presence::required)
                    in.data("missing field `" + std::string(f.name) + "`");
                  if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>,
                                                std::nullptr_t>)
                    out.*(f.member) = f.make_default();
                  if (f.presence == Presence::optional) {
                    // An optional member whose type is not std::optional has no "none".
                    if constexpr (is_optional<std::remove_cvref_t<decltype(out.*(f.member))>>::value)
                      out.*(f.member) = std::nullopt;
                    else
                      in.data("missing field `" + std::string(f.name) + "`");
                  }
                }
                ++idx;
              }(),
              ...);
        },
        B::fields);
    return out;
  }
  if (t == Token::array) {
    auto seq = in.begin_array();
    std::size_t consumed = 0;
    try {
      std::size_t idx = 0;
      bool ended = false;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!ended && in.next_element(seq)) {
                    in.push_index(idx);
                    out.*(f.member) = read_value<std::remove_cvref_t<decltype(out.*(f.member))>>(in);
                    in.pop();
                    ++consumed;
                  } else {
                    ended = true;
                    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>,
                                                  std::nullptr_t>) {
                      out.*(f.member) = f.make_default();
                    } else {
                      in.end_array(seq, false, consumed);
                      in.data("invalid length " + std::to_string(idx) + ", expected " +
                              struct_with_elements("struct", B::name, count));
                    }
                  }
                  ++idx;
                }(),
                ...);
          },
          B::fields);
    } catch (ReadFailure& f) {
      in.settle(f, false);
      throw;
    }
    in.end_array(seq, true, consumed);
    return out;
  }
  in.invalid_type("struct " + std::string(B::name));
}

}  // namespace detail

// Reads one value of type T at the current position of `in`.
template <class T, class In>
T read_value(In& in) {
  using namespace detail;
  if constexpr (HasCustomRead<T>) {
    return Binding<T>::read(in);
  } else if constexpr (HasFields<T>) {
    return read_record<T>(in);
  } else if constexpr (HasWords<T>) {
    return static_cast<T>(in.read_word(Words<T>::words, empty_object_as_unit<T>()));
  } else if constexpr (is_optional<T>::value) {
    if (in.peek() == Token::null) {
      in.read_null();
      return std::nullopt;
    }
    return T(read_value<typename T::value_type>(in));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (in.peek() != Token::string) in.invalid_type("a string");
    return in.read_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.peek() != Token::boolean) in.invalid_type("a boolean");
    return in.read_bool();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(in, integer_name<T>());
  } else if constexpr (std::is_same_v<T, double>) {
    if (in.peek() != Token::number) in.invalid_type("f64");
    Number n = in.read_number();
    return n.kind == Number::Kind::u64   ? static_cast<double>(n.u)
           : n.kind == Number::Kind::i64 ? static_cast<double>(n.i)
                                         : n.f;
  } else if constexpr (std::is_same_v<T, boost::uuids::uuid>) {
    if (in.peek() != Token::string) in.invalid_type("a formatted UUID string");
    std::string s = in.read_string();
    std::string reason;
    auto id = parse_uuid(s, &reason);
    if (!id) in.data("UUID parsing failed: " + reason);
    return *id;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (in.peek() != Token::string) in.invalid_type("an RFC 3339 formatted date and time string");
    std::string s = in.read_string();
    auto t = parse_rfc3339(s);
    if (!t) in.data(t.error());
    return *t;
  } else if constexpr (std::is_same_v<T, TimeOfDay>) {
    if (in.peek() != Token::string) in.invalid_type("a formatted time string");
    std::string s = in.read_string();
    auto t = parse_time_of_day_text(s);
    if (!t) in.data("input contains invalid characters");
    return *t;
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (in.peek() != Token::string) in.invalid_type("path string");
    return std::filesystem::path(in.read_string());
  } else if constexpr (std::is_same_v<T, Value>) {
    return in.read_free_value();
  } else if constexpr (std::is_same_v<T, Content>) {
    return in.buffer();
  } else if constexpr (is_vector<T>::value) {
    if (in.peek() != Token::array) in.invalid_type("a sequence");
    T out;
    auto seq = in.begin_array();
    try {
      while (in.next_element(seq)) {
        in.push_index(seq.index - 1);
        out.push_back(read_value<typename T::value_type>(in));
        in.pop();
      }
    } catch (ReadFailure& f) {
      in.settle(f, false);
      throw;
    }
    in.end_array(seq, false, out.size());
    return out;
  } else if constexpr (is_map<T>::value) {
    if (in.peek() != Token::object) in.invalid_type("a map");
    T out;
    auto obj = in.begin_object();
    try {
      std::string key;
      while (in.next_key(obj, key)) {
        in.before_value(obj);
        in.push_key(key);
        out.insert_or_assign(key, read_value<typename T::mapped_type>(in));
        in.pop();
      }
    } catch (ReadFailure& f) {
      in.settle(f, true);
      throw;
    }
    in.end_object(obj);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading rule for this type");
  }
}

// A value with alternatives, read whole first: each alternative is tried on the buffered
// content in order (without path), and when none reads the failure is `message` at the path
// of the value itself.
template <class T, class In, class Try>
T read_untagged(In& in, std::string_view type_name, Try&& try_alternatives) {
  Content c = in.buffer();
  std::optional<T> out;
  try {
    out = try_alternatives(c);
  } catch (ReadFailure&) {
    out.reset();
  }
  if (!out) in.data_unplaced("data did not match any variant of untagged enum " + std::string(type_name));
  return std::move(*out);
}

// An externally tagged value: an object with exactly one member whose key names the variant
// ({"Ok": 5}, {"Err": "timeout"}). `read(index, in)` reads the member's value.
template <class In, class F>
auto read_externally_tagged(In& in, std::span<const std::string_view> words, F&& read) {
  std::size_t index = in.begin_variant(words);
  auto out = read(index, in);
  in.end_variant();
  return out;
}

// Runs `read` on buffered content; nothing when it fails (for trying alternatives).
template <class F>
auto attempt(F&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (ReadFailure&) {
    return std::nullopt;
  }
}

// Reads T from content in content mode (for alternatives and tagged variants).
template <class T>
T read_content(const Content& c) {
  ContentIn ci(c, ContentIn::Mode::content);
  return read_value<T>(ci);
}

// ---- entry points ----------------------------------------------------------------------------------

struct TextOptions {
  std::size_t depth_budget = 128;
  // Request bodies stop at the end of the first value; documents allow only white space after.
  bool allow_trailing = false;
};

template <class T>
std::expected<T, ReadError> from_text(std::string_view text, const TextOptions& options = {}) {
  TextIn in(text, options.depth_budget);
  try {
    T v = read_value<T>(in);
    if (!options.allow_trailing) in.reader().expect_end();
    return v;
  } catch (ReadFailure& f) {
    if (f.error.line == 0) {
      auto path = std::move(f.error.path);
      f.error = in.reader().at_position(f.error.category, std::move(f.error.message));
      f.error.path = std::move(path);
    }
    return std::unexpected(std::move(f.error));
  }
}

// Value mode: no path and no position in failures.
template <class T>
std::expected<T, ReadError> from_value(const Value& value) {
  Content c = Content::from_value(value);
  ContentIn in(c, ContentIn::Mode::value);
  try {
    return read_value<T>(in);
  } catch (ReadFailure& f) {
    f.error.path.clear();
    return std::unexpected(std::move(f.error));
  }
}

// ---- writing ----------------------------------------------------------------------------------------

template <class T>
void write_text(std::string& out, const T& v);
template <class T>
Value to_value(const T& v);

template <class T>
void write_text(std::string& out, const T& v) {
  using namespace detail;
  if constexpr (requires { Binding<T>::write(out, v); }) {
    Binding<T>::write(out, v);
  } else if constexpr (HasFields<T>) {
    ObjectWriter w(out);
    std::apply([&](const auto&... f) { ((write_text(w.key(f.name), v.*(f.member))), ...); },
               Binding<T>::fields);
  } else if constexpr (HasWords<T>) {
    write_string(out, Words<T>::words[static_cast<std::size_t>(v)]);
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_text(out, *v);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    write_i64(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    write_u64(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_f64(out, v);
  } else if constexpr (std::is_same_v<T, boost::uuids::uuid>) {
    write_uuid(out, v);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    write_time(out, v);
  } else if constexpr (std::is_same_v<T, TimeOfDay>) {
    write_string(out, format_time_of_day(v));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    write_string(out, v.string());
  } else if constexpr (std::is_same_v<T, Value>) {
    write(v, out);
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_text(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_map<T>::value) {
    // std::map<std::string, …> iterates in byte order already.
    ObjectWriter w(out);
    for (const auto& [k, e] : v) write_text(w.key(k), e);
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing rule for this type");
  }
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  write_text(out, v);
  return out;
}

// The JSON-value form: same keys and values, objects sorted by key.
template <class T>
Value to_value(const T& v) {
  using namespace detail;
  if constexpr (requires { Binding<T>::to_value(v); }) {
    return Binding<T>::to_value(v);
  } else if constexpr (HasFields<T>) {
    Object o;
    std::apply([&](const auto&... f) { ((o.insert_or_assign(std::string(f.name), to_value(v.*(f.member)))), ...); },
               Binding<T>::fields);
    return Value(std::move(o));
  } else if constexpr (HasWords<T>) {
    return Value(std::string(Words<T>::words[static_cast<std::size_t>(v)]));
  } else if constexpr (is_optional<T>::value) {
    return v ? to_value(*v) : Value();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, double>) {
    // Non-finite floats have no JSON number form.
    return std::isfinite(v) ? Value(v) : Value();
  } else if constexpr (std::is_same_v<T, boost::uuids::uuid>) {
    return Value(format_uuid(v));
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return Value(format_time(v));
  } else if constexpr (std::is_same_v<T, TimeOfDay>) {
    return Value(format_time_of_day(v));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return Value(v.string());
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (is_vector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_value(e));
    return Value(std::move(a));
  } else if constexpr (is_map<T>::value) {
    Object o;
    for (const auto& [k, e] : v) o.insert_or_assign(k, to_value(e));
    return Value(std::move(o));
  } else {
    static_assert(sizeof(T) == 0, "no JSON value rule for this type");
  }
}

}  // namespace corvantis::json
