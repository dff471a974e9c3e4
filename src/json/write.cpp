/*
 * Appends JSON text to a caller's string: escaped strings, numbers, times, UUIDs and whole values.
 * Writing a Value visits its variant and recurses through arrays and objects down to the same
 * scalar writers that can be called directly. The format functions give bare text, while
 * write_time and write_uuid add the quotes around the same characters. Output is appended as it is
 * produced, so what the string already holds is kept.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>


#include "core/civil_time.hpp"
#include "core/percent.hpp"
#include "json/reader.hpp"

namespace corvantis::json {

namespace {

// A byte that a JSON string cannot hold as it is: a control character, a quote, a backslash.
constexpr bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes needs escaping; exact for the word as a whole.
constexpr bool any_needs_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Nonzero exactly when some byte of x is zero. A borrow can wrongly flag a higher byte, but only
  // above a byte that really is zero, so the yes or no answer holds while the flagged position may
  // not.
  const auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  // The same trick for bytes under 0x20; ~w drops bytes from 0x80 up, whose high bit is set
  // without being control characters.
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  // XOR turns a byte equal to the wanted character into zero.
  return below_space || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

// The position of the first byte from `from` on that needs escaping, or the text's size. Texts
// are mostly plain, so eight bytes are tested at once.
std::size_t next_escape(std::string_view text, std::size_t from) noexcept {
  std::size_t k = from;
  for (; k + 8 <= text.size(); k += 8) {
    std::uint64_t w;
    // memcpy reads eight bytes at any alignment. Byte order does not matter, since the test asks
    // only whether a match exists.
    std::memcpy(&w, text.data() + k, 8);
    // k stays at the start of the word; the loop below finds the exact byte.
    if (any_needs_escape(w)) break;
  }
  for (; k < text.size(); ++k)
    if (needs_escape(static_cast<unsigned char>(text[k]))) return k;
  return k;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t start = 0;
  // start is the first byte not yet written. For a, newline, b: k is 1, "a" and the escape go out,
  // start becomes 2, the next search returns the size 3, and "b" is appended after the loop.
  for (std::size_t k = next_escape(text, 0); k < text.size(); k = next_escape(text, start)) {
    const auto c = static_cast<unsigned char>(text[k]);
    out.append(text.substr(start, k - start));
    start = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        corvantis::text::append_hex_byte(out, c);
    }
  }
  out.append(text.substr(start));
  out.push_back('"');
}

void write_i64(std::string& out, std::int64_t v) {
  // The longest result, the smallest int64, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and the decimal exponent of the first one.
  char buf[40];
  // 1500.0 gives "1.5e+03", which is taken apart below into the digits "15" and the exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  // The sign is taken from the text, not from v < 0, so -0.0 keeps it.
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;

  // Outside this range the exponent form is used: 1e15 is written in full, 1e16 as "1e+16".
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      // For 0.00001 the exponent is -5, so four zeros go before the digit.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else if (static_cast<std::size_t>(exp) + 1 >= nd) {
      // No digits remain after the point: 1500.0 has two digits and exponent 3, so two zeros are
      // added. The ".0" keeps it a float when read back.
      out.append(digits, nd);
      out.append(static_cast<std::size_t>(exp) + 1 - nd, '0');
      out += ".0";
    } else {
      // 12.375 has digits 12375 and exponent 1: two go before the point, three after.
      out.append(digits, static_cast<std::size_t>(exp) + 1);
      out.push_back('.');
      out.append(digits + exp + 1, nd - static_cast<std::size_t>(exp) - 1);
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(neg_exp ? '-' : '+');
  // Written as an integer to drop the zero padding of to_chars: "e-06" becomes "e-6".
  write_i64(out, neg_exp ? -exp : exp);
}

std::string format_f64(double v) {
  std::string out;
  write_f64(out, v);
  return out;
}

namespace {

// Fills from the right and pads with zeros. v must not be negative, and digits beyond width are
// dropped.
void put_digits(char* at, long long v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    at[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void append_time(std::string& out, TimePoint t) {
  using namespace std::chrono;
  const auto c = civil::split(time_point_cast<nanoseconds>(t));
  const auto& ymd = c.date;
  long long frac = c.time.subseconds().count();
  // Whole seconds since midnight: 08:30:00 is 30600, from which the divisions below recover 8, 30
  // and 0.
  long long s = (c.time.hours() + c.time.minutes() + c.time.seconds()).count();
  int y = static_cast<int>(ymd.year());
  char buf[40];
  std::size_t n = 0;
  if (y < 0) {
    buf[n++] = '-';
    y = -y;
  }
  if (y > 9999) {
    n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, "%d", y));
  } else {
    put_digits(buf + n, y, 4);
    n += 4;
  }
  // "-MM-DDTHH:MM:SS"
  char* p = buf + n;
  p[0] = '-';
  put_digits(p + 1, static_cast<unsigned>(ymd.month()), 2);
  p[3] = '-';
  put_digits(p + 4, static_cast<unsigned>(ymd.day()), 2);
  p[6] = 'T';
  put_digits(p + 7, s / 3600, 2);
  p[9] = ':';
  put_digits(p + 10, (s / 60) % 60, 2);
  p[12] = ':';
  put_digits(p + 13, s % 60, 2);
  n += 15;
  if (frac != 0) {
    buf[n++] = '.';
    // The coarsest unit is tried first, since a multiple of 1000000 is also one of 1000. 125000 ns
    // fails here and is written as "000125".
    if (frac % 1000000 == 0) {
      put_digits(buf + n, frac / 1000000, 3);
      n += 3;
    } else if (frac % 1000 == 0) {
      put_digits(buf + n, frac / 1000, 6);
      n += 6;
    } else {
      put_digits(buf + n, frac, 9);
      n += 9;
    }
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

}  // namespace

std::string format_time(TimePoint t) {
  std::string out;
  append_time(out, t);
  return out;
}

void write_time(std::string& out, TimePoint t) {
  out.push_back('"');
  append_time(out, t);
  out.push_back('"');
}

namespace {

void append_uuid(std::string& out, const boost::uuids::uuid& id) {
  char buf[36];
  std::size_t n = 0;
  for (std::size_t k = 0; k < 16; ++k) {
    // Hyphens follow bytes 4, 6, 8 and 10; with 32 hex digits they fill the 36 characters exactly.
    if (k == 4 || k == 6 || k == 8 || k == 10) buf[n++] = '-';
    buf[n++] = corvantis::text::hex_digit(id.data[k] >> 4);
    buf[n++] = corvantis::text::hex_digit(id.data[k]);
  }
  out.append(buf, n);
}

}  // namespace

std::string format_uuid(const boost::uuids::uuid& id) {
  std::string out;
  append_uuid(out, id);
  return out;
}

void write_uuid(std::string& out, const boost::uuids::uuid& id) {
  out.push_back('"');
  append_uuid(out, id);
  out.push_back('"');
}

// Returns the output so that the caller can append the value; one value must follow before the
// next key, as the comma is written here.
std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, k);
  out_.push_back(':');
  return out_;
}

// ---- free values -------------------------------------------------------------------------------

void write(const Value& value, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { write_i64(out, i); }
    void operator()(std::uint64_t u) const { write_u64(out, u); }
    void operator()(double d) const { write_f64(out, d); }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& a) const {
      out.push_back('[');
      bool first = true;
      for (const auto& v : a) {
        if (!first) out.push_back(',');
        first = false;
        write(v, out);
      }
      out.push_back(']');
    }
    void operator()(const Object& o) const {
      out.push_back('{');
      bool first = true;
      // The map iterates in ascending byte order, which gives the sorted keys.
      for (const auto& [k, v] : o) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        // Recursion goes as deep as the value is nested, with no limit applied here.
        write(v, out);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, value.storage());
}

std::string write(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace corvantis::json
