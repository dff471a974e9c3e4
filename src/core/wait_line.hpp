// A first-come, first-served line of coroutines waiting to be handed something: a lock's turn,
// a pooled connection, the end of a task group. The async locks, the task group and the SQL
// connection pool are all built on it, so they behave the same under timeouts and cancellation.
//
// The line has no lock of its own: its owner guards it with the owner's mutex, given at
// construction, so the choice between handing out at once and waiting is made under the same
// lock as the owner's other state. `join`, `hand_front`, `empty`, `size` and `front_tag` run
// with that mutex held; `wait` runs without it, from any thread.
//
// A waiter that times out, is cancelled (Asio cancellation of the awaiting coroutine) or is
// destroyed unawaited leaves the line. When something was handed to it meanwhile, it goes back
// to the owner through `on_leave` (called without the mutex), so a turn or a connection never
// goes lost with a waiter that went away. The owner must outlive every waiter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace corvantis {

namespace detail {

// A one-shot wake-up that any thread may trigger; the waiting side lives in wait_line.cpp.
class WakeSignal;
std::shared_ptr<WakeSignal> make_wake_signal(const boost::asio::any_io_executor& executor);
void wake(WakeSignal& signal) noexcept;
// Waits until wake() was called or `deadline` passed. True when the awaiting coroutine was
// cancelled instead (also when it was already cancelled before the wait began).
boost::asio::awaitable<bool> await_wake(std::shared_ptr<WakeSignal> signal,
                                        std::optional<std::chrono::steady_clock::time_point> deadline);
[[noreturn]] void throw_operation_aborted();

}  // namespace detail

// `T` is what a waiter is handed; `Tag` is what it asked for (a reader or a writer, say), which
// the owner reads at the front of the line to decide whom to serve.
template <class T, class Tag = std::monostate>
class WaitLine {
  struct Entry {
    std::shared_ptr<detail::WakeSignal> signal;
    Tag tag;
    std::optional<T> handed;
    bool queued = true;
  };

 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // With the value handed to a waiter that then left, or with nothing when the waiter left
  // before anything was handed to it (the front of the line may have changed).
  using OnLeave = std::function<void(std::optional<T>)>;

  // A place in the line. Destroying it before the wait ended leaves the line.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : line_(std::exchange(o.line_, nullptr)), entry_(std::move(o.entry_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { leave(); }

   private:
    friend class WaitLine;
    Ticket(WaitLine* line, std::shared_ptr<Entry> entry) : line_(line), entry_(std::move(entry)) {}
    // What was handed over, or nothing after leaving the line; ends the ticket.
    std::optional<T> settle() {
      auto* line = std::exchange(line_, nullptr);
      if (!line) return std::nullopt;
      std::lock_guard lock(*line->mutex_);
      return line->remove(*entry_);
    }
    void leave() {
      auto* line = line_;
      if (!line) return;
      auto handed = settle();
      if (line->on_leave_) line->on_leave_(std::move(handed));
    }

    WaitLine* line_;
    std::shared_ptr<Entry> entry_;
  };

  WaitLine(std::mutex& mutex, OnLeave on_leave) : mutex_(&mutex), on_leave_(std::move(on_leave)) {}
  WaitLine(const WaitLine&) = delete;
  WaitLine& operator=(const WaitLine&) = delete;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const Tag& front_tag() const { return entries_.front()->tag; }

  // Takes a place at the end of the line; the waiter is woken on `executor`.
  Ticket join(const boost::asio::any_io_executor& executor, Tag tag = {}) {
    auto entry = std::make_shared<Entry>(Entry{detail::make_wake_signal(executor), std::move(tag), std::nullopt});
    entries_.push_back(entry);
    return Ticket(this, std::move(entry));
  }

  // Hands `value` to the first waiter and wakes it. The line must not be empty.
  void hand_front(T value) {
    auto entry = std::move(entries_.front());
    entries_.pop_front();
    entry->handed = std::move(value);
    entry->queued = false;
    detail::wake(*entry->signal);
  }

  // Waits for the ticket's turn. Returns what was handed over, or nothing once `deadline` passed
  // (what was handed just as the deadline passed is still returned). A cancelled wait leaves
  // the line, gives back anything handed meanwhile and throws operation_aborted.
  static boost::asio::awaitable<std::optional<T>> wait(Ticket ticket, std::optional<Deadline> deadline = std::nullopt) {
    const bool cancelled = co_await detail::await_wake(ticket.entry_->signal, deadline);
    if (cancelled) {
      ticket.leave();
      detail::throw_operation_aborted();
    }
    auto* line = ticket.line_;
    auto handed = ticket.settle();
    if (!handed && line->on_leave_) line->on_leave_(std::nullopt);
    co_return handed;
  }

 private:
  // With the mutex held.
  std::optional<T> remove(Entry& entry) {
    if (entry.handed) return std::exchange(entry.handed, std::nullopt);
    if (entry.queued) {
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.get() == &entry; });
      if (it != entries_.end()) entries_.erase(it);
      entry.queued = false;
    }
    return std::nullopt;
  }

  std::mutex* mutex_;
  OnLeave on_leave_;
  std::deque<std::shared_ptr<Entry>> entries_;
};

}  // namespace corvantis
