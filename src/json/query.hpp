// Reading a URL query string (form encoding: "&"-separated pairs, percent escapes, "+" a space)
// into a query record described by a `Binding` whose fields are all optional, and the plain-text
// rejection when a value does not read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/body.hpp"
#include "json/typed.hpp"

namespace corvantis::json {

// Form decoding of one key or value; invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);
// The decoded pairs in order (a pair without "=" has an empty value; empty pairs are skipped).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Value readers of query strings; the failure text on error.
std::expected<std::uint32_t, std::string> query_u32(std::string_view text);
std::expected<std::uint64_t, std::string> query_u64(std::string_view text);
std::expected<bool, std::string> query_bool(std::string_view text);

// A date-time bound of a query (`since`, `until`): every text `parse_rfc3339` reads, with an
// instant beyond the clock's range taken as the clock's end (or its start), so a bound past the
// end excludes every time and one before the start includes every time.
std::expected<TimePoint, std::string> parse_rfc3339_bound(std::string_view text);

namespace detail {
template <class T>
std::optional<std::string> query_assign(T& out, const std::string& text) {
  if constexpr (is_optional<T>::value) {
    typename T::value_type v{};
    if (auto e = query_assign(v, text)) return e;
    out = std::move(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = text;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = query_bool(text);
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto v = query_u32(text);
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto v = query_u64(text);
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, boost::uuids::uuid>) {
    std::string reason;
    auto id = parse_uuid(text, &reason);
    if (!id) return "UUID parsing failed: " + reason;
    out = *id;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    auto t = parse_rfc3339_bound(text);
    if (!t) return t.error();
    out = *t;
    return std::nullopt;
  } else {
    static_assert(sizeof(T) == 0, "no query-string rule for this type");
  }
}
}  // namespace detail

// Reads the query record T: unknown keys are ignored, a known key given twice fails with
// "duplicate field `k`", and the first failing pair in order decides the message.
template <class T>
std::expected<T, std::string> from_query(std::string_view query) {
  using B = Binding<T>;
  constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(B::fields)>>;
  T out{};
  std::array<bool, count> seen{};
  std::optional<std::string> error;
  for (const auto& [key, value] : form_pairs(query)) {
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!error && f.name == key) {
                  if (seen[idx])
                    error = "duplicate field `" + key + "`";
                  else
                    error = detail::query_assign(out.*(f.member), value);
                  seen[idx] = true;
                }
                ++idx;
              }(),
              ...);
        },
        B::fields);
    if (error) return std::unexpected(*error);
  }
  std::size_t idx = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!error && !seen[idx]) {
                if (f.presence == Presence::required) error = "missing field `" + std::string(f.name) + "`";
                if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, std::nullptr_t>)
                  out.*(f.member) = f.make_default();
              }
              ++idx;
            }(),
            ...);
      },
      B::fields);
  if (error) return std::unexpected(*error);
  return out;
}

// 400 "Failed to deserialize query string: {message}".
Rejection query_rejection(std::string_view message);

template <class T>
std::expected<T, Rejection> read_query(std::string_view query) {
  auto r = from_query<T>(query);
  if (!r) return std::unexpected(query_rejection(r.error()));
  return std::move(*r);
}

}  // namespace corvantis::json
