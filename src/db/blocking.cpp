#include "db/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/cpus.hpp"
#include "db/detail.hpp"

namespace corvantis::db {

namespace asio = boost::asio;

namespace {

// The runtime's threads while a BlockingThreads object is installed. Readers take the pointer
// under the mutex and post under it too, so draining never races with a post into the pool.
std::mutex installed_mutex;
asio::thread_pool* installed = nullptr;

asio::thread_pool& default_pool() {
  // Only for processes without a runtime of their own; it lives until exit.
  static auto* pool = new asio::thread_pool(BlockingThreads::default_count());
  return *pool;
}

}  // namespace

std::size_t BlockingThreads::default_count() noexcept {
  return std::max<std::size_t>(8, std::size_t{usable_cpus()} * 2);
}

BlockingThreads::BlockingThreads(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, threads))) {
  std::lock_guard lock(installed_mutex);
  installed = pool_.get();
}

BlockingThreads::~BlockingThreads() { drain(); }

void BlockingThreads::drain() {
  {
    std::lock_guard lock(installed_mutex);
    if (installed == pool_.get()) installed = nullptr;
  }
  // Without stop(), join() returns once no work is left: queued calls still run.
  pool_->join();
}

namespace detail {

void post_blocking(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(installed_mutex);
    if (installed) {
      asio::post(*installed, std::move(job));
      return;
    }
  }
  asio::post(default_pool(), std::move(job));
}

void close_later(std::shared_ptr<Connection> conn) {
  if (!conn) return;
  if (!conn->close_blocks()) {
    conn.reset();
    return;
  }
  post_blocking([c = std::move(conn)]() mutable { c.reset(); });
}

}  // namespace detail

}  // namespace corvantis::db
