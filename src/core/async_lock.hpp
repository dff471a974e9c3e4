// Asynchronous locks for shared state: waiting suspends the coroutine, never a thread. Both are
// safe to use from coroutines on any number of threads at once. A lock must outlive every
// permit or guard and every waiter.
//
// Waiting is cancellation-safe: a waiter whose coroutine is cancelled (Asio cancellation, for
// example the losing side of `||`) or whose timeout passes leaves the line, and when the turn
// had been handed to it meanwhile it passes the turn on to the next waiter. A cancelled wait
// throws boost::system::system_error with operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "core/wait_line.hpp"

namespace corvantis {

// A one-permit lock (a gate); waiters get the permit in arrival order.
class AsyncMutex {
 public:
  class Permit {
   public:
    Permit() = default;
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
    void release() {
      if (auto* o = std::exchange(owner_, nullptr)) o->release();
    }

   private:
    friend class AsyncMutex;
    explicit Permit(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes when the caller holds the permit; it is given back when the returned object is
  // destroyed or released.
  boost::asio::awaitable<Permit> acquire();
  // The permit, or nothing when it did not come within `timeout` (the waiter has then left).
  boost::asio::awaitable<std::optional<Permit>> acquire_for(std::chrono::steady_clock::duration timeout);
  // Takes the permit only when it is free and nobody waits.
  Permit try_acquire();
  // How many coroutines wait for the permit.
  std::size_t waiting() const;

 private:
  boost::asio::awaitable<std::optional<Permit>> acquire_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  void release();

  mutable std::mutex mutex_;
  // Invariant: a waiter exists only while the permit is held; release() hands it over still held.
  bool held_ = false;
  WaitLine<std::monostate> line_{mutex_, [this](std::optional<std::monostate> turn) {
                                   if (turn) release();
                                 }};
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
  void release_read();
  void release_write();
  // Hands the lock to the waiters at the front that may now run; called with mutex_ held.
  void grant_locked();
  // A waiter that left: gives back what it was handed, or lets those behind it move up.
  void left(std::optional<bool> handed_writer);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // Handed and tagged with "is a writer".
  WaitLine<bool, bool> line_{mutex_, [this](std::optional<bool> handed) { left(handed); }};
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

}  // namespace corvantis
