// Test fixture of this module: a fresh, migrated database per test on PostgreSQL, MariaDB,
// an SQLite file and an SQLite in-memory database (one-connection pool), with the two stores
// over it and a record of the alert clean-ups the device store asked for. Only test binaries
// include this header.
#pragma once

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "core/secret_testing.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::devices::testing {

using db::testing::run;

enum class Store : std::uint8_t { Postgres, MySql, SqliteFile, SqliteMemory };

inline std::string store_name(const ::testing::TestParamInfo<Store>& info) {
  switch (info.param) {
    case Store::Postgres: return "Postgres";
    case Store::MySql: return "MySql";
    case Store::SqliteFile: return "SqliteFile";
    default: return "SqliteMemory";
  }
}

inline const auto kAllStores =
    ::testing::Values(Store::Postgres, Store::MySql, Store::SqliteFile, Store::SqliteMemory);

inline db::Backend backend_of(Store s) {
  return s == Store::Postgres ? db::Backend::Postgres : s == Store::MySql ? db::Backend::MySql : db::Backend::Sqlite;
}

struct AlertCleanups {
  std::mutex mu;
  std::vector<Uuid> ids;
  bool fail = false;
};

struct Env {
  db::Database db;
  std::shared_ptr<SqlMetricStore> metrics;
  std::shared_ptr<SqlDeviceStore> devices;
  std::shared_ptr<AlertCleanups> alerts;
};

// Statements the access layer ran while the capture lived, in order.
inline std::vector<std::string> statements(const logging::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.find("executed statement")) out.push_back(e.field("db.statement").value_or(""));
  return out;
}

inline Uuid random_id() {
  static boost::uuids::random_generator g;
  return g();
}

// A unit of work that sets every device's ssh_username to `user`, then throws when `fail`: the
// write a test records beside a store's own, to see both commit or neither.
inline db::Work mark_devices(std::string user, bool fail) {
  return db::Work([user = std::move(user), fail](db::Executor& tx) -> db::awaitable<void> {
    db::Statement s("UPDATE devices SET ssh_username = ?");
    s.bind(user);
    co_await tx.execute(std::move(s));
    if (fail) throw Error("refused");
  });
}

}  // namespace corvantis::devices::testing

// Declares `url` and `memory` for the parameter's backend (see CORVANTIS_FRESH_DATABASE_URL).
#define DEVICES_TEST_DATABASE(io, store, url)                                               \
  std::string url;                                                                          \
  ::corvantis::db::testing::TempDir devices_tmp_;                                           \
  if ((store) == ::corvantis::devices::testing::Store::SqliteMemory) {                      \
    url = ::corvantis::db::memory_database_url();                                           \
  } else if ((store) == ::corvantis::devices::testing::Store::SqliteFile) {                 \
    url = "sqlite:" + (devices_tmp_.path / "test.db").string();                             \
  } else if ((store) == ::corvantis::devices::testing::Store::Postgres) {                   \
    CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_POSTGRES_URL", devices_admin_);               \
    url = ::corvantis::db::testing::create_server_database(io, devices_admin_);             \
  } else {                                                                                  \
    CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_MYSQL_URL", devices_admin_);                  \
    url = ::corvantis::db::testing::create_server_database(io, devices_admin_);             \
  }

namespace corvantis::devices::testing {

// Connects, migrates and builds both stores (statements logged, so tests can count them).
inline db::awaitable<Env> open_env(Store store, std::string url, secret::CipherHandle cipher) {
  db::PoolOptions o = db::testing::quiet(store == Store::SqliteMemory ? 1 : 4);
  o.log_statements = true;
  if (store == Store::SqliteMemory) co_await db::open_memory_keepalive(url);
  auto database = co_await db::connect(url, o);
  co_await db::sqlite_after_connect(database);
  co_await migration::run_pending(database);
  Env env{database, SqlMetricStore::create(database), nullptr, std::make_shared<AlertCleanups>()};
  auto alerts = env.alerts;
  DeviceCleanup cleanup = [alerts](Uuid id) -> db::awaitable<void> {
    std::lock_guard lock(alerts->mu);
    if (alerts->fail) throw Error("alert store down");
    alerts->ids.push_back(id);
    co_return;
  };
  env.devices = cipher ? std::make_shared<SqlDeviceStore>(
                             SqlDeviceStore(database, env.metrics, cleanup).with_secret_key(cipher))
                       : std::make_shared<SqlDeviceStore>(database, env.metrics, cleanup);
  co_return env;
}

}  // namespace corvantis::devices::testing
