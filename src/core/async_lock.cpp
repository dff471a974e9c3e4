/*
 * Implements a coroutine mutex and a readers-writer lock with a briefly held std::mutex and a line
 * of waiters. A caller either takes the lock at once or joins the line, then waits with the mutex
 * released. Whoever releases settles the state for the next waiter before handing it the turn, so
 * a resumed waiter only builds its permit or guard.
 */
#include "core/async_lock.hpp"

#include <boost/asio/this_coro.hpp>

namespace corvantis {

namespace asio = boost::asio;

// ---- AsyncMutex --------------------------------------------------------------------------

AsyncMutex::Permit AsyncMutex::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return Permit();
  held_ = true;
  return Permit(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

asio::awaitable<AsyncMutex::Permit> AsyncMutex::acquire() {
  auto permit = co_await acquire_until(std::nullopt);
  // Without a deadline the wait cannot time out, and cancellation throws, so the optional is
  // filled here.
  co_return std::move(*permit);
}

asio::awaitable<std::optional<AsyncMutex::Permit>> AsyncMutex::acquire_for(std::chrono::steady_clock::duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  // Compares by subtraction because now + timeout could overflow for a huge timeout; such a
  // timeout becomes the latest time point.
  const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + timeout;
  co_return co_await acquire_until(deadline);
}

asio::awaitable<std::optional<AsyncMutex::Permit>> AsyncMutex::acquire_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<WaitLine<std::monostate>::Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
    } else {
      // Joining under the same lock as the test means a release cannot slip in between and miss
      // this waiter.
      ticket.emplace(line_.join(executor));
    }
  }
  if (!ticket) co_return Permit(this);
  // The releaser hands the permit over without clearing held_.
  auto turn = co_await WaitLine<std::monostate>::wait(std::move(*ticket), deadline);
  if (!turn) co_return std::nullopt;
  co_return Permit(this);
}

void AsyncMutex::release() {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  line_.hand_front(std::monostate{});
}

// ---- AsyncRwLock -------------------------------------------------------------------------

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto executor = co_await asio::this_coro::executor;
  std::optional<WaitLine<bool, bool>::Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    // A reader also queues when someone already waits, or a stream of new readers could keep a
    // waiting writer out.
    if (!writer_ && line_.empty()) {
      ++readers_;
    } else {
      ticket.emplace(line_.join(executor, false));
    }
  }
  // grant_locked has already counted this reader, so readers_ must not be raised again.
  if (ticket) co_await WaitLine<bool, bool>::wait(std::move(*ticket));
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto executor = co_await asio::this_coro::executor;
  std::optional<WaitLine<bool, bool>::Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    if (!writer_ && readers_ == 0 && line_.empty()) {
      writer_ = true;
    } else {
      ticket.emplace(line_.join(executor, true));
    }
  }
  if (ticket) co_await WaitLine<bool, bool>::wait(std::move(*ticket));
  co_return WriteGuard(this);
}

void AsyncRwLock::grant_locked() {
  // With reader, reader, writer, reader waiting and the lock free, two readers enter and the loop
  // stops at the writer. When both have released, readers_ is 0 and the writer enters; its release
  // admits the last reader.
  while (!line_.empty() && !writer_) {
    if (line_.front_tag()) {
      if (readers_ != 0) return;
      writer_ = true;
      line_.hand_front(true);
      return;
    }
    ++readers_;
    line_.hand_front(false);
  }
}

// Must be called without mutex_ held, since each branch locks it.
void AsyncRwLock::left(std::optional<bool> handed_writer) {
  if (!handed_writer) {
    // A writer that gave up at the front may have held back the readers behind it.
    std::lock_guard lock(mutex_);
    grant_locked();
  } else if (*handed_writer) {
    release_write();
  } else {
    release_read();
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

}  // namespace corvantis
