#include "core/timer_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace corvantis {

namespace asio = boost::asio;

std::shared_ptr<TimerQueue> TimerQueue::create(asio::any_io_executor executor, std::stop_token stop, Spawn spawn) {
  auto queue = std::make_shared<TimerQueue>(Private{}, std::move(executor), std::move(stop), std::move(spawn));
  // Registered once the object is shared, so the callback can reach it; it runs at once when
  // the stop was requested already.
  queue->on_stop_.emplace(queue->stop_, std::function<void()>([weak = std::weak_ptr<TimerQueue>(queue)] {
                            if (auto q = weak.lock()) q->on_stop();
                          }));
  return queue;
}

TimerQueue::TimerQueue(Private, asio::any_io_executor executor, std::stop_token stop, Spawn spawn)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      stop_(std::move(stop)),
      spawn_(std::move(spawn)) {}

TimerQueue::~TimerQueue() = default;

void TimerQueue::schedule_after(Clock::duration delay, Callback due) {
  const auto now = Clock::now();
  const auto deadline = delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
  schedule_at(deadline, std::move(due));
}

void TimerQueue::schedule_at(Clock::time_point deadline, Callback due) {
  bool start = false;
  bool earlier = false;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that on_stop takes: an entry is either dropped here or taken by it.
    if (stop_.stop_requested()) return;
    heap_.push_back(Entry{deadline, next_order_++, std::move(due)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    if (!ticking_) {
      ticking_ = true;
      armed_ = deadline;
      start = true;
    } else if (deadline < armed_) {
      armed_ = deadline;
      earlier = true;
    }
  }
  if (start) {
    // The loop runs on the strand, where the timer is also cancelled from (poke).
    if (spawn_)
      spawn_(asio::co_spawn(strand_, tick(Ticker(shared_from_this())), asio::use_awaitable));
    else
      asio::co_spawn(strand_, tick(Ticker(shared_from_this())), asio::detached);
  }
  if (earlier) poke();
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

std::vector<TimerQueue::Entry> TimerQueue::take_all_locked() {
  std::vector<Entry> taken;
  taken.swap(heap_);
  return taken;
}

void TimerQueue::on_stop() {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = take_all_locked();
  }
  dropped.clear();  // the callbacks' captures go here, outside the lock
  poke();
}

void TimerQueue::poke() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->timer_) static_cast<asio::steady_timer*>(self->timer_)->cancel();
  });
}

TimerQueue::Ticker::~Ticker() {
  if (!queue || finished) return;
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(queue->mutex_);
    dropped = queue->take_all_locked();
    queue->ticking_ = false;
    queue->armed_ = Clock::time_point::max();
  }
}

asio::awaitable<void> TimerQueue::tick(Ticker ticker) {
  TimerQueue& q = *ticker.queue;
  asio::steady_timer timer(q.strand_);
  q.timer_ = &timer;
  std::vector<Callback> due;
  for (;;) {
    std::vector<Entry> dropped;
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard lock(q.mutex_);
      if (q.stop_.stop_requested()) {
        dropped = q.take_all_locked();
      } else {
        const auto now = Clock::now();
        while (!q.heap_.empty() && q.heap_.front().deadline <= now) {
          std::pop_heap(q.heap_.begin(), q.heap_.end(), Later{});
          due.push_back(std::move(q.heap_.back().due));
          q.heap_.pop_back();
        }
      }
      if (q.heap_.empty()) {
        // Nothing left to wait for: the loop ends, and the next entry starts another.
        q.ticking_ = false;
        q.armed_ = Clock::time_point::max();
        ticker.finished = true;
      } else {
        next = q.heap_.front().deadline;
        q.armed_ = next;
      }
    }
    dropped.clear();
    for (auto& callback : due) {
      try {
        callback();
      } catch (...) {
        // A callback reports its own failures; one that throws must not end the others' waits.
      }
    }
    due.clear();
    if (ticker.finished) break;
    timer.expires_at(next);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (q.timer_ == &timer) q.timer_ = nullptr;
}

}  // namespace corvantis
