/*
 * Matches a result's columns to a record's described fields, words the errors that stop a read,
 * and sends statements whose answers are checked for shape. match_columns runs once per result and
 * yields one column index per field, which the decoding templates then apply to each row, so it
 * must finish before a cell is touched. The null and UTF-8 checks come later, cell by cell. The
 * three senders share one query call with default options, and two of them pass the answer through
 * expect_rows before using it.
 */
#include "cql/row_reader.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace corvantis::cql {

namespace detail {

namespace {

std::string_view kind_text(Kind k) noexcept {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Uuid: return "uuid";
    case Kind::Timestamp: return "timestamp";
    case Kind::Boolean: return "boolean";
    case Kind::Int: return "int";
    case Kind::Bigint: return "bigint";
    case Kind::Blob: return "blob";
  }
  return "?";
}

// Types must match exactly, with no widening between related ones: a timeuuid column is refused
// for a Uuid field and a counter column for a Bigint field. Text is the one kind that takes two
// type ids.
bool accepts(Kind k, const DataType& t) noexcept {
  switch (k) {
    case Kind::Text: return t.id == TypeId::Varchar || t.id == TypeId::Ascii;
    case Kind::Uuid: return t.id == TypeId::Uuid;
    case Kind::Timestamp: return t.id == TypeId::Timestamp;
    case Kind::Boolean: return t.id == TypeId::Boolean;
    case Kind::Int: return t.id == TypeId::Int;
    case Kind::Bigint: return t.id == TypeId::Bigint;
    case Kind::Blob: return t.id == TypeId::Blob;
  }
  return false;
}

// Varchar is printed as "text", the word kind_text uses, so both halves of a mismatch message
// speak the same vocabulary. Collections recurse into their parameters, so a list of sets of int
// reads "list<set<int>>".
std::string type_text(const DataType& t) {
  switch (t.id) {
    case TypeId::Custom: return "'" + t.custom_class + "'";
    case TypeId::Ascii: return "ascii";
    case TypeId::Bigint: return "bigint";
    case TypeId::Blob: return "blob";
    case TypeId::Boolean: return "boolean";
    case TypeId::Counter: return "counter";
    case TypeId::Decimal: return "decimal";
    case TypeId::Double: return "double";
    case TypeId::Float: return "float";
    case TypeId::Int: return "int";
    case TypeId::Timestamp: return "timestamp";
    case TypeId::Uuid: return "uuid";
    case TypeId::Varchar: return "text";
    case TypeId::Varint: return "varint";
    case TypeId::Timeuuid: return "timeuuid";
    case TypeId::Inet: return "inet";
    case TypeId::Date: return "date";
    case TypeId::Time: return "time";
    case TypeId::Smallint: return "smallint";
    case TypeId::Tinyint: return "tinyint";
    // The parameter list is tested before it is indexed, so a collection type that carries none
    // still prints, as "list<?>".
    case TypeId::List: return "list<" + (t.params.empty() ? std::string("?") : type_text(t.params[0])) + ">";
    case TypeId::Set: return "set<" + (t.params.empty() ? std::string("?") : type_text(t.params[0])) + ">";
    case TypeId::Map:
      return t.params.size() == 2 ? "map<" + type_text(t.params[0]) + ", " + type_text(t.params[1]) + ">"
                                  : std::string("map");
    case TypeId::Udt: return "user type";
    case TypeId::Tuple: return "tuple";
  }
  return "unknown type";
}

[[noreturn]] void refuse(std::string_view record, std::string_view what) {
  throw corvantis::Error(fmt::format("cannot read {} rows: {}", record, what));
}

void check_type(std::string_view record, const Expected& field, const ColumnSpec& col) {
  if (!accepts(field.kind, col.type)) {
    refuse(record, fmt::format("column \"{}\" is {}, expected {}", col.name, type_text(col.type),
                               kind_text(field.kind)));
  }
}

}  // namespace

std::vector<std::size_t> match_columns(std::string_view record, std::span<const Expected> fields,
                                       const std::vector<ColumnSpec>& columns, ColumnMatch match) {
  // The zeros are placeholders. Both modes below either overwrite each entry or throw, so a caller
  // never receives an index that was not matched.
  std::vector<std::size_t> index(fields.size(), 0);
  if (match == ColumnMatch::InOrder) {
    // Walks only the part both lists share, so a wrong name or type is reported ahead of a wrong
    // count. The count check after the loop is reached when that shared part agrees.
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
      if (columns[i].name != fields[i].name) {
        refuse(record, fmt::format("column {} is \"{}\", expected \"{}\"", i + 1, columns[i].name, fields[i].name));
      }
      check_type(record, fields[i], columns[i]);
      index[i] = i;
    }
    if (columns.size() != fields.size()) {
      refuse(record, fmt::format("{} columns, expected {}", columns.size(), fields.size()));
    }
    return index;
  }

  // Kept apart from index because 0 is a real column position and cannot also mean "not matched
  // yet".
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& col = columns[c];
    std::size_t f = 0;
    while (f < fields.size() && fields[f].name != col.name) ++f;
    if (f == fields.size()) refuse(record, fmt::format("unknown column \"{}\"", col.name));
    // Without this test a repeated column would quietly replace the index stored for the first
    // one.
    if (seen[f]) refuse(record, fmt::format("column \"{}\" appears twice", col.name));
    check_type(record, fields[f], col);
    seen[f] = true;
    // Indexed by field, holding the column: fields (id, size) read from columns (size, id) give
    // {1, 0}.
    index[f] = c;
  }
  std::string missing;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (seen[f]) continue;
    if (!missing.empty()) missing += ", ";
    missing += fmt::format("\"{}\"", fields[f].name);
  }
  if (!missing.empty()) refuse(record, "missing columns " + missing);
  return index;
}

// Row numbers come in counted from zero and are printed from one, so row 1 is reported as "row 2".
void null_in_required(std::string_view record, std::size_t row, std::string_view column) {
  throw corvantis::Error(fmt::format("cannot decode {} row {}: column \"{}\" is null", record, row + 1, column));
}

// Walks the text one code point at a time. Each kind of fault leaves the loop with p short of end,
// and the single test after the loop turns that into the error. Empty text starts with p equal to
// end and passes.
void check_utf8(std::string_view record, std::size_t row, std::string_view column, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // n counts the continuation bytes that must follow, and the mask keeps the payload bits of
      // the lead byte.
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      break;
    }
    // The sequence needs n + 1 bytes. Text ending in a lone 0xC3 has one byte left and n = 1, so
    // it stops here, before the loop below could read past the end.
    if (static_cast<std::size_t>(end - p) <= n) break;
    bool ok = true;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // A code point must use its shortest form: C0 AF decodes to 0x2F, which fits in one byte, so
    // it is refused.
    const bool overlong = (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
    // ED A0 80 decodes to 0xD800, a surrogate, which UTF-8 may not carry. The upper bound matters
    // because a four-byte sequence has room for values above 0x10FFFF.
    if (!ok || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
    p += n + 1;
  }
  if (p != end) {
    throw corvantis::Error(
        fmt::format("cannot decode {} row {}: column \"{}\" is not valid UTF-8", record, row + 1, column));
  }
}

}  // namespace detail

// The reference points into result, so the caller must keep result alive while it uses the rows.
Rows& expect_rows(Result& result, std::string_view statement) {
  auto* rows = std::get_if<Rows>(&result);
  if (!rows) {
    throw corvantis::Error(fmt::format("the answer to \"{}\" carries no rows", statement));
  }
  if (rows->paging_state) {
    throw corvantis::Error(fmt::format("the answer to \"{}\" announces more pages", statement));
  }
  return *rows;
}

boost::asio::awaitable<Rows> select_rows(Session& session, std::string statement, std::vector<Value> values) {
  // The statement is passed without a move because its text is needed again for the error message
  // after the await.
  auto result = co_await session.query(statement, std::move(values), QueryOptions{});
  // expect_rows returns an lvalue reference into the local result, so the explicit move is what
  // avoids copying all rows.
  co_return std::move(expect_rows(result, statement));
}

boost::asio::awaitable<void> run_statement(Session& session, std::string statement, std::vector<Value> values) {
  auto result = co_await session.query(statement, std::move(values), QueryOptions{});
  // An answer without rows is normal here. A conditional statement that was not applied also
  // passes unnoticed, so such statements belong in run_conditional.
  if (const auto* rows = std::get_if<Rows>(&result); rows && rows->paging_state) {
    throw corvantis::Error(fmt::format("the answer to \"{}\" announces more pages", statement));
  }
}

boost::asio::awaitable<bool> run_conditional(Session& session, std::string statement, std::vector<Value> values) {
  auto result = co_await session.query(statement, std::move(values), QueryOptions{});
  auto& rows = expect_rows(result, statement);
  // The order of the tests matters: each emptiness or size test precedes the indexing that relies
  // on it, and the null test precedes as_bool. Columns after the first are allowed, since a
  // refused condition can return the current values beside the flag.
  if (rows.columns.empty() || rows.columns[0].name != "[applied]" || rows.columns[0].type.id != TypeId::Boolean ||
      rows.rows.size() != 1 || rows.rows[0].empty() || rows.rows[0][0].is_null()) {
    throw corvantis::Error(fmt::format("the answer to \"{}\" does not say whether it was applied", statement));
  }
  co_return rows.rows[0][0].as_bool();
}

}  // namespace corvantis::cql
