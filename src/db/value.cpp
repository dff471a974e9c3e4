// Values, time texts and typed row reads.
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/civil_time.hpp"
#include "core/percent.hpp"
#include "db/sql.hpp"

namespace corvantis::db {

// There is no default case, so a compiler that checks enum switches can point at an enumerator
// left out here. The return after the switch is reached only by a number outside the enumerators.
std::string_view as_str(Backend backend) noexcept {
  switch (backend) {
    case Backend::Postgres: return "Postgres";
    case Backend::MySql: return "MySql";
    case Backend::Sqlite: return "Sqlite";
  }
  return "?";
}

// These words end up in the decoding errors that mismatch builds, as in "cannot read a text value
// as uuid".
std::string_view as_str(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Text: return "text";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Uuid: return "uuid";
    case ValueKind::Timestamp: return "timestamp";
    case ValueKind::Json: return "json";
  }
  return "?";
}

// The case numbers are the positions of the alternatives in the Value variant, so reordering or
// inserting an alternative there means renumbering here. Every other index is answered as Json.
ValueKind kind_of(const Value& v) noexcept {
  switch (v.index()) {
    case 0: return ValueKind::Null;
    case 1: return ValueKind::Bool;
    case 2: return ValueKind::Int;
    case 3: return ValueKind::Float;
    case 4: return ValueKind::Text;
    case 5: return ValueKind::Bytes;
    case 6: return ValueKind::Uuid;
    case 7: return ValueKind::Timestamp;
    default: return ValueKind::Json;
  }
}

// ---- time texts ----------------------------------------------------------------------------

std::string format_timestamp(Timestamp t) { return civil::format_micros(t, "+00:00"); }

namespace {

// Reads exactly `digits` ASCII digits; a sign or a space is refused. `pos` and `out` change only
// on success: with "2026-01", pos 0 and 4 digits, out becomes 2026 and pos 4.
bool read_int(std::string_view text, std::size_t& pos, std::size_t digits, int& out) {
  if (pos + digits > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}

}  // namespace

// Walks one cursor from left to right over fixed-width fields, then an optional fraction and an
// optional offset. A text without an offset is taken as UTC, and a character left over at the end
// refuses the whole text.
std::optional<Timestamp> parse_timestamp(std::string_view text) noexcept {
  using namespace std::chrono;
  std::size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length is checked before text[p++], so a text that ends right after the digits is refused
  // without reading past its end. The same pattern guards each separator below.
  if (!read_int(text, p, 4, y) || p >= text.size() || text[p++] != '-') return std::nullopt;
  if (!read_int(text, p, 2, mo) || p >= text.size() || text[p++] != '-') return std::nullopt;
  if (!read_int(text, p, 2, d)) return std::nullopt;
  if (p >= text.size() || (text[p] != ' ' && text[p] != 'T' && text[p] != 't')) return std::nullopt;
  ++p;
  if (!read_int(text, p, 2, h) || p >= text.size() || text[p++] != ':') return std::nullopt;
  if (!read_int(text, p, 2, mi) || p >= text.size() || text[p++] != ':') return std::nullopt;
  if (!read_int(text, p, 2, s)) return std::nullopt;
  long long nanos = 0;
  if (p < text.size() && text[p] == '.') {
    ++p;
    int n = 0;
    // Digits after the ninth are stepped over without being added, so a longer fraction still
    // parses and is cut, not rounded.
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (text[p] - '0');
        ++n;
      }
      ++p;
    }
    if (n == 0) return std::nullopt;
    // Scales the digits read up to nanoseconds: ".25" gives 25 with n = 2, and seven more factors
    // of ten make 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset_secs = 0;
  if (p < text.size()) {
    char c = text[p];
    if (c == 'Z' || c == 'z') {
      ++p;
    } else if (c == '+' || c == '-') {
      ++p;
      int oh = 0, om = 0, os = 0;
      if (!read_int(text, p, 2, oh)) return std::nullopt;
      // The colon before the minutes is optional, so "+00", "+0530" and "+05:30" are all read;
      // seconds of an offset need their colon.
      if (p < text.size() && text[p] == ':') ++p;
      if (p < text.size() && !read_int(text, p, 2, om)) return std::nullopt;
      if (p < text.size() && text[p] == ':') {
        ++p;
        if (!read_int(text, p, 2, os)) return std::nullopt;
      }
      // "-01:30" gives -(3600 + 1800) = -5400 seconds.
      offset_secs = (oh * 3600 + om * 60 + os) * (c == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  if (p != text.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() refuses dates that are not in the calendar, such as month 13 or February 30, which the
  // digit checks let through. Second 60 is accepted, as clocks write it for a leap second.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Local time minus its offset is UTC: 01:34:05 at -5400 seconds becomes 03:04:05. The fraction
  // is added afterwards, cut to the unit of Timestamp.
  auto tp = civil::join(ymd, h, mi, s) - seconds{offset_secs};
  return time_point_cast<Timestamp::duration>(tp) +
         duration_cast<Timestamp::duration>(nanoseconds{nanos});
}

// ---- rows ---------------------------------------------------------------------------------

const Value& Row::at(std::size_t i) const {
  if (i >= values_.size()) {
    throw Error("column index " + std::to_string(i) + " out of range (the row has " +
                std::to_string(values_.size()) + " columns)");
  }
  return values_[i];
}

const std::string& Row::name(std::size_t i) const {
  // Called only for its range check, which throws before names_ is indexed. This relies on names_
  // holding a name for each value.
  at(i);
  return (*names_)[i];
}

// The match is exact, including case, and the first of several columns with the same name wins. A
// row without a name list has no match instead of failing.
std::optional<std::size_t> Row::find(std::string_view name) const noexcept {
  if (!names_) return std::nullopt;
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return i;
  }
  return std::nullopt;
}

// The throwing form of find, for callers that cannot go on without the column.
std::size_t Row::index_of(std::string_view name) const {
  if (auto i = find(name)) return *i;
  throw Error("no column found for name: " + std::string(name));
}

namespace {

// Left undefined on purpose of lookup: a type without a specialization below fails to compile.
// Each specialization tries the alternative of its own type first, then the other stored forms it
// accepts, and ends in mismatch.
template <class T>
struct Reader;

// Being noreturn, it lets the readers end with this call and no return value. The message carries
// the column name, the kind that was stored and the kind that was asked for.
[[noreturn]] void mismatch(const Row& row, std::size_t i, std::string_view wanted) {
  throw Error("error occurred while decoding column \"" + row.name(i) + "\": cannot read a " +
              std::string(as_str(kind_of(row.at(i)))) + " value as " + std::string(wanted));
}

// from_chars stops quietly at the first character it cannot use, so the end pointer must be
// checked too: "42" passes, "42.5" and "42 " do not. A number beyond 64 bits comes back as an
// error code.
bool parse_i64(std::string_view t, std::int64_t& out) {
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty();
}

template <>
struct Reader<std::int64_t> {
  static std::int64_t read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
    if (auto p = std::get_if<std::string>(&v)) {
      // DECIMAL/NUMERIC results (SUM on MySQL) arrive as text.
      std::int64_t out;
      // `out` has no value until parse_i64 answers true. A text with a fraction, even "42.0", goes
      // on to the mismatch.
      if (parse_i64(*p, out)) return out;
    }
    mismatch(row, i, "integer");
  }
};

template <>
struct Reader<std::int32_t> {
  static std::int32_t read(const Row& row, std::size_t i) {
    // Going through the 64-bit reader accepts the same stored forms, bool and text included; only
    // the range is added here, so 2147483648 throws instead of wrapping.
    auto v = Reader<std::int64_t>::read(row, i);
    if (v < INT32_MIN || v > INT32_MAX) {
      throw Error("error occurred while decoding column \"" + row.name(i) + "\": " +
                  std::to_string(v) + " does not fit a 32-bit integer");
    }
    return static_cast<std::int32_t>(v);
  }
};

template <>
struct Reader<double> {
  static double read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<double>(&v)) return *p;
    // A double holds integers exactly only up to 2^53; larger ones are rounded here without an
    // error.
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
      double out;
      auto r = std::from_chars(p->data(), p->data() + p->size(), out);
      if (r.ec == std::errc() && r.ptr == p->data() + p->size() && !p->empty()) return out;
    }
    mismatch(row, i, "float");
  }
};

template <>
struct Reader<bool> {
  static bool read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<bool>(&v)) return *p;
    // Any nonzero integer is true. Text is not accepted, not even "true".
    if (auto p = std::get_if<std::int64_t>(&v)) return *p != 0;
    mismatch(row, i, "bool");
  }
};

template <>
struct Reader<std::string> {
  static std::string read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    // JSON is handed out as its stored text. Numbers, times and ids are not turned into text and
    // end in the mismatch.
    if (auto p = std::get_if<Json>(&v)) return p->text;
    mismatch(row, i, "text");
  }
};

template <>
struct Reader<Json> {
  static Json read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<Json>(&v)) return *p;
    // The text is wrapped without being parsed, so malformed JSON passes through this reader
    // unnoticed.
    if (auto p = std::get_if<std::string>(&v)) return Json{*p};
    if (auto p = std::get_if<Bytes>(&v)) return Json{std::string(p->begin(), p->end())};
    mismatch(row, i, "json");
  }
};

template <>
struct Reader<Bytes> {
  static Bytes read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<Bytes>(&v)) return *p;
    // An id gives its 16 raw bytes, and a text gives its characters as bytes; no hex is decoded.
    if (auto p = std::get_if<Uuid>(&v)) return Bytes(p->begin(), p->end());
    if (auto p = std::get_if<std::string>(&v)) return Bytes(p->begin(), p->end());
    mismatch(row, i, "bytes");
  }
};

std::optional<Uuid> uuid_from_text(std::string_view t) {
  // Hyphenated 36-character form only; anything looser is not a stored id.
  if (t.size() != 36) return std::nullopt;
  Uuid u{};
  std::size_t k = 0;
  // Outside the hyphens each round uses two characters: one step in the body, one in the loop
  // header. The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen
  // and the 32 digits fill exactly 16 bytes.
  for (std::size_t j = 0; j < 36; ++j) {
    if (j == 8 || j == 13 || j == 18 || j == 23) {
      if (t[j] != '-') return std::nullopt;
      continue;
    }
    int hi = text::hex_digit_value(t[j]), lo = text::hex_digit_value(t[j + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a3" becomes 10 * 16 + 3 = 163.
    u.data[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
    ++j;
  }
  return u;
}

template <>
struct Reader<Uuid> {
  static Uuid read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<Uuid>(&v)) return *p;
    // Only a blob of exactly 16 bytes is an id; the size check is also what keeps the memcpy
    // within the blob.
    if (auto p = std::get_if<Bytes>(&v); p && p->size() == 16) {
      Uuid u{};
      std::memcpy(u.data, p->data(), 16);
      return u;
    }
    if (auto p = std::get_if<std::string>(&v)) {
      if (auto u = uuid_from_text(*p)) return *u;
    }
    mismatch(row, i, "uuid");
  }
};

template <>
struct Reader<Timestamp> {
  static Timestamp read(const Row& row, std::size_t i) {
    const Value& v = row.at(i);
    if (auto p = std::get_if<Timestamp>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) {
      // A text that does not parse is reported as a mismatch, so the caller gets the column name
      // with it.
      if (auto t = parse_timestamp(*p)) return *t;
    }
    mismatch(row, i, "timestamp");
  }
};

// Only a null becomes nullopt. A value of the wrong kind still throws, so an empty result never
// hides a decoding error.
template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const Row& row, std::size_t i) {
    if (row.is_null(i)) return std::nullopt;
    return Reader<T>::read(row, i);
  }
};

// Refuses null before the Reader sees it, so the error tells the caller to ask for an optional
// instead of naming a kind mismatch.
template <class T>
T read_plain(const Row& row, std::size_t i) {
  if (row.is_null(i)) {
    throw Error("error occurred while decoding column \"" + row.name(i) +
                "\": unexpected null; try decoding as an `Option`");
  }
  return Reader<T>::read(row, i);
}

}  // namespace

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The body lives in this source file, so other files can link only against the types instantiated
// below. Optionals skip read_plain, which would throw on their nulls.
template <class T>
T Row::get(std::size_t i) const {
  if constexpr (IsOptional<T>::value) {
    return Reader<T>::read(*this, i);
  } else {
    return read_plain<T>(*this, i);
  }
}

// Each use instantiates get for T and for optional<T>. A new readable type needs both a Reader and
// a line in this list.
#define CORVANTIS_DB_ROW_GET(T)                      \
  template T Row::get<T>(std::size_t) const;         \
  template std::optional<T> Row::get<std::optional<T>>(std::size_t) const;
CORVANTIS_DB_ROW_GET(bool)
CORVANTIS_DB_ROW_GET(std::int32_t)
CORVANTIS_DB_ROW_GET(std::int64_t)
CORVANTIS_DB_ROW_GET(double)
CORVANTIS_DB_ROW_GET(std::string)
CORVANTIS_DB_ROW_GET(Bytes)
CORVANTIS_DB_ROW_GET(Uuid)
CORVANTIS_DB_ROW_GET(Timestamp)
CORVANTIS_DB_ROW_GET(Json)
#undef CORVANTIS_DB_ROW_GET

}  // namespace corvantis::db
