/*
 * Implements the waiting and the handover of both locks. A caller takes the lock at once if it
 * can; otherwise it suspends and leaves a callable that posts it back to its own executor. A
 * release passes the lock to the front of the queue and records that before the waiter runs, so a
 * later arrival cannot slip in between. The std::mutex guards flags and queue for short steps and
 * is never held across a suspension.
 */
#include "http/sync.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantis::http {

namespace asio = boost::asio;

namespace {

// A resumption of a suspended waiter that runs on the waiter's own executor, never inside
// the releasing call.
template <class Handler>
std::move_only_function<void()> resumer(Handler handler) {
  return [h = std::move(handler)]() mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, std::move(h));
  };
}

}  // namespace

// ---- AsyncMutex --------------------------------------------------------------------------

void AsyncMutex::Permit::release() {
  // Clearing owner_ first makes a second release, or the destructor after it, do nothing.
  if (auto* o = std::exchange(owner_, nullptr)) o->release();
}

AsyncMutex::Permit AsyncMutex::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return Permit();
  held_ = true;
  return Permit(this);
}

asio::awaitable<AsyncMutex::Permit> AsyncMutex::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Permit(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // The permit may have come back since the check above, while this caller was not yet
        // queued. Without a second look it could wait for a release that never comes.
        std::unique_lock lock(mutex_);
        if (!held_) {
          held_ = true;
          lock.unlock();
          resumer(std::move(handler))();
          return;
        }
        waiters_.push_back(resumer(std::move(handler)));
      },
      asio::use_awaitable);
  // The releaser handed the permit over without clearing held_.
  co_return Permit(this);
}

void AsyncMutex::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

// ---- AsyncRwLock -------------------------------------------------------------------------

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  {
    std::lock_guard lock(mutex_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::lock_guard lock(mutex_);
        // Queued even if the lock has become free meanwhile; grant_locked then admits it at once
        // when its turn has come.
        waiters_.push_back({false, resumer(std::move(handler))});
        grant_locked();
      },
      asio::use_awaitable);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  {
    std::lock_guard lock(mutex_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::lock_guard lock(mutex_);
        waiters_.push_back({true, resumer(std::move(handler))});
        grant_locked();
      },
      asio::use_awaitable);
  co_return WriteGuard(this);
}

// With the lock free and reader, reader, writer, reader queued, one call admits the first two and
// stops at the writer.
void AsyncRwLock::grant_locked() {
  while (!waiters_.empty() && !writer_) {
    Waiter& front = waiters_.front();
    if (front.writer) {
      // The writer keeps its place at the front, and the last release_read comes back here with
      // readers_ at 0.
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    auto resume = std::move(front.resume);
    waiters_.pop_front();
    // Posting under the mutex is safe: the waiter runs later, on its own executor.
    resume();
    if (writer_) return;
  }
}

void AsyncRwLock::release_read() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_locked();
}

void AsyncRwLock::release_write() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

}  // namespace corvantis::http
