// Small helpers shared by the SQL stores of this module (not part of its interface).
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql.hpp"

namespace corvantis::devices::detail {

inline std::string placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Splits a list into consecutive pieces of at most `size` elements (none for an empty list).
template <class T>
std::vector<std::span<const T>> chunks(const std::vector<T>& items, std::size_t size) {
  std::vector<std::span<const T>> out;
  for (std::size_t i = 0; i < items.size(); i += size)
    out.emplace_back(items.data() + i, std::min(size, items.size() - i));
  return out;
}

// "column = ?" compared byte for byte: MySQL's default collations ignore letter case and
// trailing spaces, so there the binary forms are compared as well (the plain comparison keeps
// the index usable). Bind the value with bind_exact.
inline std::string exact_eq(const db::Dialect& d, std::string_view column) {
  std::string c(column);
  if (d.backend() != db::Backend::MySql) return c + " = ?";
  return "(" + c + " = ? AND CAST(" + c + " AS BINARY) = CAST(? AS BINARY))";
}
inline void bind_exact(db::Statement& s, const db::Dialect& d, const std::string& value) {
  s.bind(value);
  if (d.backend() == db::Backend::MySql) s.bind(value);
}

inline std::string for_update(const db::Dialect& d) {
  return d.backend() == db::Backend::Sqlite ? std::string() : std::string(" FOR UPDATE");
}

}  // namespace corvantis::devices::detail
