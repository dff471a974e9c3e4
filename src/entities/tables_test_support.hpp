// The per-table round trip of the row-model tests (insert, read back, update of one Set slot,
// NULLs, generated keys), compiled in a few translation units by table group: instantiated for
// every table at once it was the slowest file of the build. Only the entities tests include it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/test_support.hpp"
#include "entities/entity.hpp"
#include "entities/logs.hpp"
#include "entities/test_support.hpp"

namespace corvantis::entities::tables_testing {

using db::Backend;

// Distinct, backend-proof sample values: MySQL `timestamp` keeps whole seconds, the others
// microseconds.
struct Sampler {
  Backend backend;
  int seed;

  template <class T>
  T make() const {
    if constexpr (kNullable<T>) {
      return make<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      auto t = *db::parse_timestamp("2026-03-01T10:00:00Z") + std::chrono::seconds(seed);
      if (backend != Backend::MySql) t += std::chrono::microseconds(123456);
      return t;
    } else if constexpr (std::is_same_v<T, Uuid>) {
      Uuid u{};
      for (std::size_t i = 0; i < 16; ++i) u.data[i] = static_cast<std::uint8_t>(seed * 7 + i);
      return u;
    } else if constexpr (std::is_same_v<T, json::Value>) {
      // 3.0 stays a float and 3 an integer.
      return json::Value(json::Object{{"f", json::Value(3.0)}, {"n", json::Value(seed)},
                                      {"s", json::Value("é\"x")}});
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "text-" + std::to_string(seed) + "-é";
    } else if constexpr (std::is_same_v<T, bool>) {
      return seed % 2 == 1;
    } else if constexpr (std::is_same_v<T, double>) {
      return seed + 0.5;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return -1000 * seed;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return (std::int64_t{1} << 40) + seed;
    } else {
      return Bytes{0, static_cast<std::uint8_t>(seed), 255};
    }
  }
};

template <class E>
typename E::Record sample_record(Backend b, int base) {
  typename E::Record r{};
  E::for_each_field(r, [&](std::size_t k, auto& f) {
    f = Sampler{b, base + static_cast<int>(k)}.template make<std::remove_cvref_t<decltype(f)>>();
  });
  return r;
}

template <class E>
std::vector<db::Value> key_of(const typename E::Record& r) {
  ActiveRecord<E> ar(r);
  std::vector<db::Value> key;
  for (auto k : E::kKey) key.push_back(*ar.get(static_cast<typename E::Column>(k)).value);
  return key;
}

// The auto-increment key field takes the generated value.
template <class E>
void put_key(typename E::Record& r, std::int64_t key) {
  E::for_each_field(r, [&](std::size_t k, auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, std::int64_t>) {
      if (k == E::kKey[0]) f = key;
    }
  });
}

// The stored-log table is written only; the other tables are read back.
template <class E>
constexpr bool kHasReader = !std::is_same_v<E, logs::Entity>;

// Inserts `r` (leaving a generated key to the database) and answers it as stored.
template <class E>
db::awaitable<typename E::Record> insert_sample(db::Database& db, typename E::Record r) {
  ActiveRecord<E> ar(r);
  if (E::kAutoIncrement) ar.mark(static_cast<typename E::Column>(E::kKey[0]), SlotState::Unset);
  auto generated = co_await insert(db, std::move(ar));
  EXPECT_EQ(generated.has_value(), E::kAutoIncrement);
  if (generated) put_key<E>(r, *generated);
  co_return r;
}

template <class E>
db::awaitable<void> round_trip(db::Database& db, Backend b) {
  SCOPED_TRACE(std::string(E::kTable));

  auto full = co_await insert_sample<E>(db, sample_record<E>(b, 1));
  // Every optional field absent: each binds the NULL of its kind.
  auto sparse_in = sample_record<E>(b, 40);
  E::for_each_field(sparse_in, [](std::size_t, auto& f) {
    if constexpr (kNullable<std::remove_cvref_t<decltype(f)>>) f.reset();
  });
  auto sparse = co_await insert_sample<E>(db, sparse_in);
  if constexpr (!kHasReader<E>) {
    auto rows = co_await db.query("SELECT COUNT(*) FROM " + db.dialect().quote(E::kTable));
    EXPECT_EQ(rows.at(0).template get<std::int64_t>(std::size_t{0}), 2);
    co_return;
  } else {
    const std::vector<typename E::Record> wants{full, sparse};
    for (const auto& want : wants) {
      auto back = co_await find<E>(db, key_of<E>(want));
      EXPECT_TRUE(back.has_value());
      if (back) {
        EXPECT_TRUE(*back == want);
      }
    }

    // Update: one slot Set, another edited but left Unchanged; only the Set one is written.
    std::size_t set_col = E::kColumns.size(), other_col = E::kColumns.size();
    for (std::size_t i = 0; i < E::kColumns.size(); ++i) {
      if (std::find(E::kKey.begin(), E::kKey.end(), i) != E::kKey.end()) continue;
      if (set_col == E::kColumns.size()) set_col = i;
      else other_col = i;
    }
    if (set_col == E::kColumns.size()) co_return;  // key-only tables have nothing to update
    auto edited = full, expected = full;
    E::for_each_field(edited, [&](std::size_t k, auto& f) {
      using T = std::remove_cvref_t<decltype(f)>;
      if (k == set_col || k == other_col) f = Sampler{b, 90 + static_cast<int>(k)}.template make<T>();
    });
    E::for_each_field(expected, [&](std::size_t k, auto& f) {
      using T = std::remove_cvref_t<decltype(f)>;
      if (k == set_col) f = Sampler{b, 90 + static_cast<int>(k)}.template make<T>();
    });
    ActiveRecord<E> ar(edited);
    ar.mark(static_cast<typename E::Column>(set_col), SlotState::Set);
    auto updated = co_await update(db, std::move(ar));
    EXPECT_TRUE(updated == expected);
    auto stored = co_await find<E>(db, key_of<E>(full));
    EXPECT_TRUE(stored && *stored == expected);
  }
}

// What the table-wide tests do with one table: create it from its row model, and round-trip
// samples through it.
struct TableStep {
  std::string_view table;
  db::awaitable<void> (*create)(db::Database&);
  db::awaitable<void> (*round_trip)(db::Database&, Backend);
};

template <class... E>
std::vector<TableStep> steps_for() {
  return {TableStep{E::kTable, &testing::create_table<E>, &round_trip<E>}...};
}

// One group of tables each, defined in tables_<group>_test.cpp.
std::vector<TableStep> alerting_tables();
std::vector<TableStep> device_tables();
std::vector<TableStep> discovery_and_profile_tables();
std::vector<TableStep> system_tables();

inline std::vector<TableStep> every_table() {
  std::vector<TableStep> out;
  for (auto group : {alerting_tables, device_tables, discovery_and_profile_tables, system_tables}) {
    auto steps = group();
    out.insert(out.end(), steps.begin(), steps.end());
  }
  return out;
}

}  // namespace corvantis::entities::tables_testing
