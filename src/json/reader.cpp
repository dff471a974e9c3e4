/*
 * Turns JSON text into values by moving one byte index forward through the buffer, without ever
 * stepping back. The readers peek past white space, choose a branch from the next byte, then take
 * bytes, and the first failure is thrown as a ReadFailure whose line and column come from that
 * index. Whole values are either built by recursion under the nesting budget or skipped with an
 * explicit stack and no budget. Arrays and objects are walked by asking for the next element until
 * the answer is false, then calling the matching end method, which takes the closing bracket. The
 * last part words a value that was found, for use in error messages.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/percent.hpp"
#include "core/text.hpp"
#include "json/write.hpp"

namespace corvantis::json {

namespace {

ReadError make_error(std::string_view s, std::size_t index, ReadError::Category c, std::string msg) {
  index = std::min(index, s.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return ReadError{c, std::move(msg), line, index - start_of_line};
}

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit; hex4 relies on that to tell bad input from the
// digit 0.
int hex_digit(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Only the member chosen by kind carries the number; the other two keep their zero defaults.
Value Number::to_value() const {
  switch (kind) {
    case Kind::u64: return Value(u);
    case Kind::i64: return Value(i);
    case Kind::f64: return Value(f);
  }
  return Value();
}

// The path is copied at the moment of failure, so the error keeps it even if the typed reader
// changes its own path afterwards.
ReadError TextReader::position_error(std::size_t index, ReadError::Category c, std::string msg) const {
  ReadError e = make_error(s_, index, c, std::move(msg));
  if (path_) e.path = *path_;
  return e;
}

void TextReader::fail(std::string_view msg, ReadError::Category c) const {
  throw ReadFailure{position_error(i_, c, std::string(msg))};
}

void TextReader::fail_peek(std::string_view msg, ReadError::Category c) const {
  throw ReadFailure{position_error(i_ + 1, c, std::string(msg))};
}

void TextReader::fail_data(std::string msg) const {
  throw ReadFailure{position_error(i_, ReadError::Category::data, std::move(msg))};
}

// Builds the same position as fail but returns the error instead of throwing it.
ReadError TextReader::at_position(ReadError::Category c, std::string msg) const {
  return position_error(i_, c, std::move(msg));
}

// The level that brings the counter to zero already fails, so a budget of 128 admits 127 nested
// containers. The bracket must still be untaken here, because fail_peek reports the byte after
// those taken.
void TextReader::enter() {
  if (--remaining_ == 0) fail_peek(syntax::kRecursionLimit);
}

// ---- strings ------------------------------------------------------------------------------

std::uint16_t TextReader::hex4() {
  // With fewer than four bytes left, everything remaining is taken first, so the error is placed
  // at the end of the text.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    fail(syntax::kEofString, ReadError::Category::eof);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(static_cast<unsigned char>(s_[i_ + k]));
    if (d < 0) ok = false;
    // A bad digit counts as 0 and the loop goes on; the failure waits until all four bytes are
    // taken, so the position is the same whichever digit was wrong.
    v = v * 16 + (d < 0 ? 0 : d);
  }
  i_ += 4;
  if (!ok) fail(syntax::kInvalidEscape);
  return static_cast<std::uint16_t>(v);
}

void TextReader::parse_escape(std::string& out) {
  // The backslash was taken.
  if (at_end()) fail(syntax::kEofString, ReadError::Category::eof);
  char ch = s_[i_++];
  switch (ch) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail(syntax::kInvalidEscape);
  }
  std::uint32_t n = hex4();
  // A trailing surrogate with no leading one before it has no code point of its own. Other values
  // outside the leading range are complete and are appended directly below.
  if (n >= 0xDC00 && n <= 0xDFFF) fail(syntax::kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    text::append_utf8(out, static_cast<char32_t>(n));
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (at_end()) fail(syntax::kEofString, ReadError::Category::eof);
  if (s_[i_] != '\\') {
    // The unexpected byte is taken before failing so that the column counts it.
    ++i_;
    fail(syntax::kUnexpectedEndOfHexEscape);
  }
  ++i_;
  if (at_end()) fail(syntax::kEofString, ReadError::Category::eof);
  if (s_[i_] != 'u') {
    ++i_;
    fail(syntax::kUnexpectedEndOfHexEscape);
  }
  ++i_;
  std::uint32_t n2 = hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail(syntax::kLoneSurrogate);
  std::uint32_t c = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  text::append_utf8(out, static_cast<char32_t>(c));
}

std::string TextReader::read_string_body() {
  std::string out;
  // Marks the first raw byte not yet copied. Runs without escapes are appended in one piece, and
  // the mark moves past each escape once it is decoded.
  std::size_t start = i_;
  // Escapes only ever produce valid UTF-8; raw bytes need checking only when one is not ASCII.
  unsigned char high = 0;
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Gathers the bits of the raw bytes, so a single test of the top bit later tells whether any
      // of them was outside ASCII.
      high |= c;
      ++i_;
    }
    if (i_ == s_.size()) fail(syntax::kEofString, ReadError::Category::eof);
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      // The text is checked once its closing quote is read, so the position counts the quote.
      ++i_;
      if ((high & 0x80) && !text::is_valid_utf8(out)) fail(syntax::kInvalidCodePoint);
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      parse_escape(out);
      start = i_;
      continue;
    }
    ++i_;
    fail(syntax::kControlCharacter);
  }
}

std::string TextReader::read_string() {
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofValue, ReadError::Category::eof);
  if (*p != '"') fail_peek(syntax::kExpectedValue);
  eat();
  return read_string_body();
}

void TextReader::skip_string() {
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) fail(syntax::kEofString, ReadError::Category::eof);
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return;
    }
    if (c == '\\') {
      ++i_;
      if (at_end()) fail(syntax::kEofString, ReadError::Category::eof);
      char ch = s_[i_++];
      switch (ch) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        // Any four hex digits will do: whether they form a valid code point does not matter
        // for a value nobody reads.
        case 'u': hex4(); break;
        default: fail(syntax::kInvalidEscape);
      }
      continue;
    }
    // The control byte is not taken, so the position stops just before it, whereas
    // read_string_body counts it.
    fail(syntax::kControlCharacter);
  }
}

// ---- numbers and words ---------------------------------------------------------------------

Number TextReader::read_number(bool positive) {
  // For a negative number the start steps back onto the "-", which must therefore be the byte
  // taken immediately before the call. The float conversion later reads the literal from here,
  // sign included.
  std::size_t start = positive ? i_ : i_ - 1;
  if (at_end()) fail(syntax::kEofValue, ReadError::Category::eof);
  unsigned char c = static_cast<unsigned char>(s_[i_++]);
  if (c == '0') {
    // A leading zero must stand alone: "0" and "0.5" read, "01" fails at the "1".
    if (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) fail_peek(syntax::kInvalidNumber);
    return number_tail(positive, 0, start, false);
  }
  if (c < '1' || c > '9') fail(syntax::kInvalidNumber);
  std::uint64_t significand = c - '0';
  while (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) {
    std::uint64_t digit = static_cast<unsigned char>(s_[i_]) - '0';
    // Tests for overflow before multiplying. With 1844674407370955161 gathered, a next digit of 5
    // still fits and gives the largest 64-bit value, while 6 makes the limit one smaller and sends
    // the literal to the float path.
    if (significand > (UINT64_MAX - digit) / 10) {
      // Beyond 64 bits: read as a float.
      while (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
      // The significand passed here is unused, because an overflowed number is converted again
      // from its text.
      return number_tail(positive, 0, start, true);
    }
    significand = significand * 10 + digit;
    ++i_;
  }
  return number_tail(positive, significand, start, false);
}

// Finishes a number whose integer digits were taken. A fraction or an exponent makes it a float
// even when its value is whole, so "1.0" and "1e2" are floats.
Number TextReader::number_tail(bool positive, std::uint64_t significand, std::size_t start,
                               bool overflowed) {
  bool is_float = overflowed;
  if (!at_end() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    bool digit = false;
    while (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) {
      ++i_;
      digit = true;
    }
    if (!digit) {
      // "1." at the end of the text is reported as EOF, while "1.x" is an invalid number.
      if (at_end()) fail_peek(syntax::kEofValue, ReadError::Category::eof);
      fail_peek(syntax::kInvalidNumber);
    }
  }
  if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (at_end()) fail(syntax::kEofValue, ReadError::Category::eof);
    if (!is_digit(static_cast<unsigned char>(s_[i_++]))) fail(syntax::kInvalidNumber);
    while (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  if (!is_float) {
    {
      Number n;
      if (positive) {
        n.kind = Number::Kind::u64;
        n.u = significand;
        return n;
      }
      // An i64 cannot hold negative zero, so "-0" becomes a float to keep its sign.
      if (significand == 0) {
        n.kind = Number::Kind::f64;
        n.f = -0.0;
        return n;
      }
      // The limit is 2^63, the magnitude of the lowest i64. Negating in unsigned arithmetic avoids
      // signed overflow at that value; larger magnitudes fall through to a double and may lose low
      // digits.
      if (significand <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::i64;
        n.i = static_cast<std::int64_t>(0 - significand);
        return n;
      }
      n.kind = Number::Kind::f64;
      n.f = -static_cast<double>(significand);
      return n;
    }
  }
  Number n;
  n.kind = Number::Kind::f64;
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  auto r = std::from_chars(b, e, n.f);
  // from_chars reports overflow and underflow with the same code and leaves the output untouched,
  // so the text is examined to separate them: a huge number is an error, a tiny one becomes a
  // signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: find the decimal exponent of the first significant digit.
    long exp10 = 0;
    const char* p = b;
    if (*p == '-') ++p;
    long lead = 0;  // position of the first non-zero digit relative to the point
    bool seen = false;
    long pos = 0;
    for (; p < e && is_digit(static_cast<unsigned char>(*p)); ++p, ++pos) {
      if (*p != '0' && !seen) {
        seen = true;
        lead = pos;
      }
    }
    long int_digits = pos;
    if (p < e && *p == '.') {
      ++p;
      for (long k = 1; p < e && is_digit(static_cast<unsigned char>(*p)); ++p, ++k) {
        if (*p != '0' && !seen) {
          seen = true;
          // Digits after the point continue the numbering of the integer digits. In "0.001e-400"
          // the "1" is the third fraction digit, so lead is 3 with one integer digit.
          lead = int_digits - 1 + k;
        }
      }
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      for (; p < e; ++p) {
        exp10 = exp10 * 10 + (*p - '0');
        // Stopping here keeps the sum within a long of any width; an exponent this large already
        // settles the outcome for literals of ordinary length.
        if (exp10 > 100000000) break;
      }
      if (neg) exp10 = -exp10;
    }
    // The decimal exponent of the first non-zero digit: "125e400" gives 400 + (3 - 1 - 0) = 402
    // and is out of range, "0.001e-400" gives -400 + (1 - 1 - 3) = -403 and becomes zero.
    long magnitude = exp10 + (int_digits - 1 - lead);
    if (seen && magnitude > 0) fail(syntax::kNumberOutOfRange);
    n.f = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    fail(syntax::kInvalidNumber);
  } else if (std::isinf(n.f)) {
    fail(syntax::kNumberOutOfRange);
  }
  return n;
}

// Each byte is taken before it is compared, so a mismatch is counted in the column. What follows
// the word is not looked at: in "nullx" the "x" is left for the next check by the caller.
void TextReader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) fail(syntax::kEofValue, ReadError::Category::eof);
    if (s_[i_++] != expected) fail(syntax::kExpectedIdent);
  }
}

// ---- whole values ---------------------------------------------------------------------------

Value TextReader::read_value() {
  // Recurses for elements and members, with enter limiting the depth of the call stack. A failure
  // unwinds by exception without calling leave, so the budget is not restored after one.
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofValue, ReadError::Category::eof);
  switch (*p) {
    case 'n': eat(); read_ident("ull"); return Value();
    case 't': eat(); read_ident("rue"); return Value(true);
    case 'f': eat(); read_ident("alse"); return Value(false);
    case '-': eat(); return read_number(false).to_value();
    case '"': eat(); return Value(read_string_body());
    case '[': {
      enter();
      eat();
      Array a;
      bool first = true;
      while (seq_has_next(first)) a.push_back(read_value());
      leave();
      seq_end();
      return Value(std::move(a));
    }
    case '{': {
      enter();
      eat();
      Object o;
      bool first = true;
      while (map_has_next(first)) {
        std::string key = read_string();
        map_colon();
        Value v = read_value();
        o.insert_or_assign(std::move(key), std::move(v));
      }
      leave();
      map_end();
      return Value(std::move(o));
    }
    default:
      if (is_digit(*p)) return read_number(true).to_value();
      fail_peek(syntax::kExpectedValue);
  }
}

void TextReader::skip_value() {
  // An explicit stack of open "[" and "{": skipped values may nest to any depth.
  std::string stack;
  // The innermost open container is held here and only the ones outside it are on the stack. Zero
  // means no container is open around the next value.
  char enclosing = 0;
  for (;;) {
    auto p = peek_ws();
    if (!p) fail_peek(syntax::kEofValue, ReadError::Category::eof);
    char frame = 0;
    switch (*p) {
      case 'n': eat(); read_ident("ull"); break;
      case 't': eat(); read_ident("rue"); break;
      case 'f': eat(); read_ident("alse"); break;
      case '"': eat(); skip_string(); break;
      case '[':
      case '{':
        // A container opening inside another pushes the outer one, which comes back when the inner
        // one closes.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(*p);
        break;
      default: {
        bool neg = *p == '-';
        if (!neg && !is_digit(*p)) fail_peek(syntax::kExpectedValue);
        if (neg) eat();
        // Skipped numbers are checked for form only, not range.
        unsigned char c = at_end() ? 0 : static_cast<unsigned char>(s_[i_]);
        if (!at_end()) ++i_;
        if (c == '0') {
          if (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) fail_peek(syntax::kInvalidNumber);
        } else if (c >= '1' && c <= '9') {
          while (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
        } else {
          fail(syntax::kInvalidNumber);
        }
        if (!at_end() && s_[i_] == '.') {
          ++i_;
          bool digit = false;
          while (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_, digit = true;
          if (!digit) fail_peek(syntax::kInvalidNumber);
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
          ++i_;
          if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
          unsigned char d = at_end() ? 0 : static_cast<unsigned char>(s_[i_]);
          if (!at_end()) ++i_;
          if (!is_digit(d)) fail(syntax::kInvalidNumber);
          while (!at_end() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        break;
      }
    }
    bool accept_comma;
    // A container just opened may close at once but may not begin with a comma. After a finished
    // value, a comma or the closing bracket is required, and a value with nothing around it ends
    // the skip.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      return;
    }
    // Takes closing brackets until another element is due. In "[[1],2]" the first "]" restores the
    // outer "[", the comma then leads to the 2, and the last "]" finds the stack empty and
    // returns.
    for (;;) {
      auto q = peek_ws();
      if (!q) {
        if (frame == '[') fail_peek(syntax::kEofList, ReadError::Category::eof);
        fail_peek(syntax::kEofObject, ReadError::Category::eof);
      }
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        eat();
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        // The container just closed was itself an element of the outer one, so a comma may now
        // follow.
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        fail_peek(frame == '[' ? syntax::kExpectedListCommaOrEnd : syntax::kExpectedObjectCommaOrEnd);
      break;
    }
    // In an object the key and its colon are consumed here, so the outer loop starts at a value
    // for both kinds of container.
    if (frame == '{') {
      auto q = peek_ws();
      if (!q) fail_peek(syntax::kEofObject, ReadError::Category::eof);
      if (*q != '"') fail_peek(syntax::kKeyMustBeString);
      eat();
      skip_string();
      q = peek_ws();
      if (!q) fail_peek(syntax::kEofObject, ReadError::Category::eof);
      if (*q != ':') fail_peek(syntax::kExpectedColon);
      eat();
    }
    enclosing = frame;
  }
}

// ---- arrays and objects ----------------------------------------------------------------------

bool TextReader::seq_has_next(bool& first) {
  // Call before each element with the same flag. The closing bracket is only seen, not taken,
  // because seq_end takes it. A comma is consumed only between elements; in "[,1]" the first call
  // returns true and the caller's value read fails on the comma.
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofList, ReadError::Category::eof);
  if (*p == ']') return false;
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    fail_peek(syntax::kExpectedListCommaOrEnd);
  }
  if (!p) fail_peek(syntax::kEofValue, ReadError::Category::eof);
  if (*p == ']') fail_peek(syntax::kTrailingComma);
  return true;
}

// May be called while elements remain, when the caller wanted fewer. Then "[1,2]" stopped after
// the 1 gives trailing characters at the 2, while "[1,]" gives trailing comma.
void TextReader::seq_end() {
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofList, ReadError::Category::eof);
  if (*p == ']') {
    eat();
    return;
  }
  if (*p == ',') {
    eat();
    auto q = peek_ws();
    if (q && *q == ']') fail_peek(syntax::kTrailingComma);
  }
  fail_peek(syntax::kTrailingCharacters);
}

// Follows the same protocol as seq_has_next, but also checks that a quote comes next, so on true
// the caller can go straight to read_string and then map_colon.
bool TextReader::map_has_next(bool& first) {
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofObject, ReadError::Category::eof);
  if (*p == '}') return false;
  if (*p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    fail_peek(syntax::kExpectedObjectCommaOrEnd);
  }
  if (!p) fail_peek(syntax::kEofValue, ReadError::Category::eof);
  if (*p == '"') return true;
  if (*p == '}') fail_peek(syntax::kTrailingComma);
  fail_peek(syntax::kKeyMustBeString);
}

void TextReader::map_colon() {
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofObject, ReadError::Category::eof);
  if (*p != ':') fail_peek(syntax::kExpectedColon);
  eat();
}

// Any comma left here is reported as a trailing comma at its own position, without looking at what
// follows it.
void TextReader::map_end() {
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofObject, ReadError::Category::eof);
  if (*p == '}') {
    eat();
    return;
  }
  if (*p == ',') fail_peek(syntax::kTrailingComma);
  fail_peek(syntax::kTrailingCharacters);
}

void TextReader::expect_end() {
  if (peek_ws()) fail_peek(syntax::kTrailingCharacters);
}

// ---- "found" texts -----------------------------------------------------------------------------

std::string format_f64_plain(double v) {
  // These two are handled first because their text has no exponent for the splitting below to
  // find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double. It
  // adds no terminator, so the length comes from the returned pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string out = neg ? "-" : "";
  // The point is placed by the exponent. 1.5e-04 has digits "15" and exponent -4, giving "0." then
  // three zeros then "15"; 1e+21 gets 21 zeros and ".0"; 1.5e+00 is split after its first digit.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

// Quotes the text with escapes for quotes, backslashes and control characters; other decoded
// characters are copied as their original bytes.
std::string found_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t before = pos;
    auto c = text::decode_utf8(s, pos);
    if (!c) {
      // Only valid text reaches here; keep a stray byte as it is.
      out.push_back(s[pos++]);
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
          out += "\\u{";
          if (*c >= 0x10) out.push_back(corvantis::text::hex_digit(*c >> 4));
          out.push_back(corvantis::text::hex_digit(*c));
          out += "}";
        } else {
          out.append(s.substr(before, pos - before));
        }
    }
  }
  out += "\"";
  return out;
}

// Scalars are consumed, which moves the position past them before the caller builds its error,
// while for "[" and "{" it stays on the bracket. Numbers are worded by how they were read, so "-0"
// gives floating point `-0.0`.
std::string TextReader::found_here() {
  auto p = peek_ws();
  if (!p) fail_peek(syntax::kEofValue, ReadError::Category::eof);
  auto number_text = [](const Number& n) {
    switch (n.kind) {
      case Number::Kind::u64: return "integer `" + std::to_string(n.u) + "`";
      case Number::Kind::i64: return "integer `" + std::to_string(n.i) + "`";
      case Number::Kind::f64: return "floating point `" + format_f64_plain(n.f) + "`";
    }
    return std::string();
  };
  switch (*p) {
    case 'n': eat(); read_ident("ull"); return "null";
    case 't': eat(); read_ident("rue"); return "boolean `true`";
    case 'f': eat(); read_ident("alse"); return "boolean `false`";
    case '-': eat(); return number_text(read_number(false));
    case '"': eat(); return found_string(read_string_body());
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (is_digit(*p)) return number_text(read_number(true));
      fail_peek(syntax::kExpectedValue);
  }
}

}  // namespace corvantis::json
