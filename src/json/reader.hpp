// The pull tokenizer under every text reader: one pass over a contiguous UTF-8 buffer, with
// the byte position of each failure (line and column), a nesting budget for arrays and objects,
// and the system's exact syntax error texts. The typed reader (typed.hpp) and `parse` drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace corvantis::json {

// Thrown inside the readers and turned into a ReadError value at their outer edge.
struct ReadFailure {
  ReadError error;
};

namespace syntax {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace syntax

// A number literal as read: non-negative integers fit u64, negative ones i64, everything else
// (fractions, exponents, integers beyond 64 bits, "-0") is a float.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Value to_value() const;
};

class TextReader {
 public:
  TextReader(std::string_view text, std::size_t depth_budget = 128) noexcept
      : s_(text), budget_(depth_budget) {}

  std::size_t index() const noexcept { return i_; }
  // Failures carry a copy of this path (the typed reader's), when set.
  void set_path(const std::vector<PathSegment>* path) noexcept { path_ = path; }
  // Line and column of the byte position `index` (bytes of the line up to it).
  ReadError position_error(std::size_t index, ReadError::Category c, std::string msg) const;
  bool at_end() const noexcept { return i_ >= s_.size(); }
  // Skips white space (space, tab, CR, LF) and returns the next byte, if any, without taking it.
  std::optional<unsigned char> peek_ws() noexcept {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }
  void eat() noexcept { ++i_; }

  // Failures. `fail` places the position on the last byte taken, `fail_peek` on the next one.
  [[noreturn]] void fail(std::string_view msg, ReadError::Category c = ReadError::Category::syntax) const;
  [[noreturn]] void fail_peek(std::string_view msg,
                              ReadError::Category c = ReadError::Category::syntax) const;
  [[noreturn]] void fail_data(std::string msg) const;
  // The position for an error raised elsewhere (data errors of the typed reader).
  ReadError at_position(ReadError::Category c, std::string msg) const;

  // Nesting budget: `enter` before taking a "[" or "{", `leave` after its end.
  void enter();
  void leave() noexcept { ++remaining_; }

  // Values. Each expects white space already skipped and the first byte peeked.
  // After the opening quote has been taken: the decoded text (escapes resolved, UTF-8 checked).
  std::string read_string_body();
  // Reads a string at the current position (the quote not yet taken).
  std::string read_string();
  // After "-" was taken (positive == false) or at the first digit.
  Number read_number(bool positive);
  // After the first letter was taken: the rest of "null"/"true"/"false".
  void read_ident(std::string_view rest);
  // A whole value into a free JSON value (duplicate keys keep the last value).
  Value read_value();
  // Skips one well-formed value of any depth, outside the nesting budget.
  void skip_value();

  // Arrays: after "[" was taken. `first` starts true. True when an element follows.
  bool seq_has_next(bool& first);
  // After the caller read the elements it wanted: expects "]".
  void seq_end();
  // Objects: after "{" was taken. A key follows when true; the key is read by the caller
  // with `read_string`.
  bool map_has_next(bool& first);
  std::string map_key(bool& first, bool& has) {
    has = map_has_next(first);
    return has ? read_string() : std::string();
  }
  void map_colon();
  void map_end();

  // The text of what was found, for "invalid type" messages, after reading the scalar found
  // at the current position ("null", "integer `5`", "string \"x\"", "sequence", "map").
  // Arrays and objects are not taken. Syntax errors inside the scalar are raised.
  std::string found_here();

  // Required at the end of a whole text that allows only white space after its value.
  void expect_end();

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t budget_;
  std::size_t remaining_ = budget_;
  const std::vector<PathSegment>* path_ = nullptr;

  void parse_escape(std::string& out);
  std::uint16_t hex4();
  void skip_string();
  Number number_tail(bool positive, std::uint64_t significand, std::size_t start, bool overflowed);
};

// Rust-style debug text of a found string: "string \"...\"".
std::string found_string(std::string_view s);
// "floating point `1.5`" text of a float: shortest digits, no exponent, ".0" when whole.
std::string format_f64_plain(double v);

}  // namespace corvantis::json
