// Asynchronous locks for shared state: waiting suspends the coroutine, never a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace corvantis::http {

// A one-permit lock; waiters get the permit in arrival order.
class AsyncMutex {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncMutex* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool held() const noexcept { return owner_ != nullptr; }
    // Gives the permit back before the end of the scope.
    void release();

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes when the caller holds the permit; the permit is given back when the returned
  // object is destroyed or released. The lock must outlive every permit and waiter.
  boost::asio::awaitable<Permit> acquire();
  // Takes the permit only when it is free and nobody waits.
  Permit try_acquire();

 private:
  void release();

  std::mutex mutex_;
  bool held_ = false;
  // Each entry resumes one waiter on its own executor.
  std::deque<std::move_only_function<void()>> waiters_;
};

// A readers-writer lock: many readers or one writer. Waiters are served in arrival order,
// consecutive readers together, so a waiting writer goes before readers that arrive after it
// and neither side starves.
class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  struct Waiter {
    bool writer;
    std::move_only_function<void()> resume;
  };
  void release_read();
  void release_write();
  // Hands the lock to the waiters at the front that may now run; called with mutex_ held.
  void grant_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

class AsyncRwLock::ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
  ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { release(); }
  bool held() const noexcept { return owner_ != nullptr; }
  void release() {
    if (auto* o = std::exchange(owner_, nullptr)) o->release_read();
  }

 private:
  AsyncRwLock* owner_ = nullptr;
};

class AsyncRwLock::WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
  WriteGuard(WriteGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { release(); }
  bool held() const noexcept { return owner_ != nullptr; }
  void release() {
    if (auto* o = std::exchange(owner_, nullptr)) o->release_write();
  }

 private:
  AsyncRwLock* owner_ = nullptr;
};

}  // namespace corvantis::http
