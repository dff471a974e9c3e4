// The threads that run blocking database calls (SQLite lock waits and long statements, MariaDB),
// so that no I/O thread ever waits inside a driver.
//
// The process's runtime owns one `BlockingThreads` object: it is made before any database is
// opened and destroyed after the last database task has ended but before the I/O context goes.
// Destruction drains it: every call already running or queued finishes first, so no call can
// complete into a destroyed context. Processes without a runtime of their own (tests, tools)
// get a default set of threads made on first use.
//
// Thread-safe: calls may be queued from any thread. At most one `BlockingThreads` exists at a
// time.
#pragma once

#include <cstddef>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace corvantis::db {

class BlockingThreads {
 public:
  // At least 8 threads, or twice the cores: a blocked thread here only delays other calls.
  static std::size_t default_count() noexcept;

  explicit BlockingThreads(std::size_t threads = default_count());
  ~BlockingThreads();
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  // Waits until every queued and running call has finished; later calls run on the default
  // threads. Called by the destructor; idempotent.
  void drain();

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace corvantis::db
