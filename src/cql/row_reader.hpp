// Typed reading of result rows, and the two ways the stores send a statement.
//
// A record type is described once, by specialising RowDescription with its name and its fields
// (column name and member). decode_rows then checks the result's column list against that
// description before a single row is decoded, and decodes every row or none:
//   - InOrder: the columns must be exactly the fields, in field order (a SELECT list read by
//     position);
//   - ByName: each column must carry a field's name, no name twice, every name present; the
//     column order does not matter.
// A column of another CQL type than its field expects is refused; a null in a field that is
// not std::optional fails the read naming the column; text must be UTF-8. Errors name the
// record and the column (missing columns: all of them, in field order).
//
// Member types: std::string (text, varchar, ascii), boost::uuids::uuid (uuid), Timestamp
// (timestamp), bool (boolean), std::int32_t (int), std::int64_t (bigint), Blob (blob), and
// std::optional of each (null reads as absent).
//
// Pure functions without state; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cql/protocol.hpp"
#include "cql/session.hpp"
#include "cql/value.hpp"

namespace corvantis::cql {

enum class ColumnMatch : std::uint8_t { InOrder, ByName };

// One field of a described record: the column it reads and the member it fills.
template <class Rec, class M>
struct FieldSpec {
  std::string_view column;
  M Rec::*member;
};

template <class Rec, class M>
constexpr FieldSpec<Rec, M> column(std::string_view name, M Rec::*member) {
  return {name, member};
}

// Specialise with `static constexpr std::string_view name` and
// `static constexpr auto fields = std::tuple{column("c", &Rec::m), ...}`.
template <class Rec>
struct RowDescription;

namespace detail {

// The CQL kind a member type reads from.
enum class Kind : std::uint8_t { Text, Uuid, Timestamp, Boolean, Int, Bigint, Blob };

template <class T>
struct KindOf;
template <>
struct KindOf<std::string> : std::integral_constant<Kind, Kind::Text> {};
template <>
struct KindOf<boost::uuids::uuid> : std::integral_constant<Kind, Kind::Uuid> {};
template <>
struct KindOf<Timestamp> : std::integral_constant<Kind, Kind::Timestamp> {};
template <>
struct KindOf<bool> : std::integral_constant<Kind, Kind::Boolean> {};
template <>
struct KindOf<std::int32_t> : std::integral_constant<Kind, Kind::Int> {};
template <>
struct KindOf<std::int64_t> : std::integral_constant<Kind, Kind::Bigint> {};
template <>
struct KindOf<Blob> : std::integral_constant<Kind, Kind::Blob> {};

template <class T>
struct Member {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Member<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

struct Expected {
  std::string_view name;
  Kind kind;
};

// Checks the result's columns against the fields and answers, per field, the index of its
// column. Throws corvantis::Error naming the record and the offending column(s).
std::vector<std::size_t> match_columns(std::string_view record, std::span<const Expected> fields,
                                       const std::vector<ColumnSpec>& columns, ColumnMatch match);

[[noreturn]] void null_in_required(std::string_view record, std::size_t row, std::string_view column);
// Throws unless the text is UTF-8.
void check_utf8(std::string_view record, std::size_t row, std::string_view column, std::string_view text);

template <class T>
T take(std::string_view record, std::size_t row, std::string_view column, Value& cell) {
  if constexpr (std::is_same_v<T, std::string>) {
    auto& s = std::get<std::string>(cell.data);
    check_utf8(record, row, column, s);
    return std::move(s);
  } else {
    return std::move(std::get<T>(cell.data));
  }
}

}  // namespace detail

// Decodes the rows of `rows` one after another into a Rec (see the header comment) and hands
// each to `use` (called with Rec&&), so a caller that turns rows into its own records holds no
// second copy of the result. The cells are moved out. Stops at the first row that fails.
template <class Rec, class Use>
void decode_each(Rows& rows, ColumnMatch match, Use&& use) {
  using D = RowDescription<Rec>;
  constexpr auto n = std::tuple_size_v<std::remove_const_t<decltype(D::fields)>>;
  std::array<detail::Expected, n> expected{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((expected[I] = detail::Expected{
          std::get<I>(D::fields).column,
          detail::KindOf<typename detail::Member<std::remove_cvref_t<
              decltype(std::declval<Rec&>().*(std::get<I>(D::fields).member))>>::type>::value}),
     ...);
  }(std::make_index_sequence<n>{});
  const auto index = detail::match_columns(D::name, expected, rows.columns, match);

  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    auto& row = rows.rows[r];
    Rec rec{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(D::fields);
            using MemberType = std::remove_cvref_t<decltype(rec.*(f.member))>;
            using M = detail::Member<MemberType>;
            Value& cell = row[index[I]];
            if (cell.is_null()) {
              if constexpr (M::optional) {
                rec.*(f.member) = std::nullopt;
              } else {
                detail::null_in_required(D::name, r, f.column);
              }
            } else {
              rec.*(f.member) = detail::take<typename M::type>(D::name, r, f.column, cell);
            }
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    use(std::move(rec));
  }
}

// Every row of `rows` as a Rec (decode_each), or the first failure.
template <class Rec>
std::vector<Rec> decode_rows(Rows& rows, ColumnMatch match) {
  std::vector<Rec> out;
  out.reserve(rows.rows.size());
  decode_each<Rec>(rows, match, [&](Rec&& rec) { out.push_back(std::move(rec)); });
  return out;
}

// The rows of a result that must carry rows; anything else (a write's Void, a keyspace change)
// and an answer announcing further pages fail, since every statement here is unpaged.
Rows& expect_rows(Result& result, std::string_view statement);

// Sends one unprepared, unpaged statement with its values in marker order and answers its rows
// (expect_rows).
boost::asio::awaitable<Rows> select_rows(Session& session, std::string statement, std::vector<Value> values);
// Sends one unprepared, unpaged statement; its answer is not inspected beyond success (and
// that it announces no further pages).
boost::asio::awaitable<void> run_statement(Session& session, std::string statement, std::vector<Value> values);
// Sends one conditional statement (IF ...) and answers whether the server applied it, read from
// the "[applied]" column of its answer.
boost::asio::awaitable<bool> run_conditional(Session& session, std::string statement, std::vector<Value> values);

// The value of an optional member, or null.
template <class T>
Value value_or_null(const std::optional<T>& v) {
  if (!v) return Value{};
  return Value(*v);
}

}  // namespace corvantis::cql
