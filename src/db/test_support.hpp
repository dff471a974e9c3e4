// Test helpers for code written on the SQL access layer: run coroutines to completion and get a
// fresh, empty database per test on each backend, so tests can run in parallel.
// Only test binaries include this header.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "db/sql.hpp"
#include "testkit/io.hpp"
#include "testkit/services.hpp"

namespace corvantis::db::testing {

// Runs `f` (returning an awaitable) on `io` until it finishes; rethrows its exception.
//
// A stop can land on the context while the task is under way: a blocking database call lets go
// of its work on the context after posting its completion, and when that was the context's last
// work (an earlier task has ended meanwhile) its thread stops the context, perhaps only after this
// run has restarted it. The run then goes on until the task has ended. A task that can no longer
// end (nothing is left to run and it never completed) is a failure, not an empty result.
template <class F>
auto run(boost::asio::io_context& io, F&& f) {
  using A = decltype(f());
  using T = typename A::value_type;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await f();
          out.emplace(0);
        } else {
          out.emplace(co_await f());
        }
      },
      [&](std::exception_ptr e) {
        error = e;
        ended = true;
      });
  io.restart();
  testkit::run_io(io);
  while (!ended) {
    io.restart();
    if (testkit::run_io(io) == 0 && !ended)
      throw std::runtime_error("the task never ended: nothing was left to run on its context");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Pool options for tests: statements not logged, a small pool.
inline PoolOptions quiet(std::uint32_t connections = 2) {
  PoolOptions o;
  o.log_statements = false;
  o.max_connections = connections;
  return o;
}

inline std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 100000);
}

// The URL with its path (database name) replaced.
inline std::string with_database(const std::string& url, const std::string& name) {
  auto scheme_end = url.find("://");
  auto slash = url.find('/', scheme_end + 3);
  return url.substr(0, slash) + "/" + name;
}

// Creates an empty database on the server behind `admin_url` and answers its URL.
inline std::string create_server_database(boost::asio::io_context& io, const std::string& admin_url) {
  const std::string name = unique_name("t");
  run(io, [&]() -> awaitable<void> {
    PoolOptions o;
    o.max_connections = 1;
    o.log_statements = false;
    auto admin = co_await connect(admin_url, o);
    co_await admin.execute_script("CREATE DATABASE " + admin.dialect().quote(name));
  });
  return with_database(admin_url, name);
}

// A temporary directory removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / unique_name("corvantis-db-");
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace corvantis::db::testing

// Declares `std::string url` naming a fresh empty database of `backend`, and `corvantis_tmp_`
// holding SQLite files; fails (CI, harness) or skips (bare developer run) without the server.
#define CORVANTIS_FRESH_DATABASE_URL(io, backend, url)                                        \
  std::string url;                                                                            \
  ::corvantis::db::testing::TempDir corvantis_tmp_;                                           \
  if ((backend) == ::corvantis::db::Backend::Postgres) {                                      \
    CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_POSTGRES_URL", corvantis_admin_);               \
    url = ::corvantis::db::testing::create_server_database(io, corvantis_admin_);             \
  } else if ((backend) == ::corvantis::db::Backend::MySql) {                                  \
    CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_MYSQL_URL", corvantis_admin_);                  \
    url = ::corvantis::db::testing::create_server_database(io, corvantis_admin_);             \
  } else {                                                                                    \
    url = "sqlite:" + (corvantis_tmp_.path / "test.db").string();                             \
  }

// ASSERT_* cannot be used inside coroutines (they `return`); these end the coroutine instead.
#define CORVANTIS_CO_ASSERT_TRUE(cond)      \
  do {                                      \
    const bool corvantis_c_ = (cond);       \
    EXPECT_TRUE(corvantis_c_) << #cond;     \
    if (!corvantis_c_) co_return;           \
  } while (false)
#define CORVANTIS_CO_ASSERT_EQ(a, b)        \
  do {                                      \
    const auto& corvantis_a_ = (a);         \
    const auto& corvantis_b_ = (b);         \
    EXPECT_EQ(corvantis_a_, corvantis_b_);  \
    if (!(corvantis_a_ == corvantis_b_)) co_return; \
  } while (false)
