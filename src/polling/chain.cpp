/*
 * Keeps one metric poll job recurring per device and generation. Each device's chain is one map
 * entry that moves from Enqueuing to Pending, Running, Sleeping and back to Enqueuing: a worker
 * claims the job and later re-arms, releases or stops it, and a re-armed entry sleeps in the timer
 * queue until a spawned task enqueues the next job. Background tasks prove ownership by token and
 * runs by job id, so a superseded one finds a mismatch and gives up. The mutex guards the entries
 * and the token counter and is released before any co_await, spawn or timer call.
 */
#include "polling/chain.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/stop.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"
#include "queue/schedule.hpp"

namespace corvantis::polling {

using logging::field;

namespace {

constexpr std::string_view kStartRetry = "failed to enqueue the first metric poll of a chain — will retry";
constexpr std::string_view kRearmRetry = "failed to re-arm metric poll chain — will retry";

std::chrono::nanoseconds interval_of(std::uint64_t secs) {
  // Far beyond any real interval; keeps the jitter's sum within the duration's range.
  constexpr std::uint64_t kMaxSecs = std::uint64_t{1} << 32;
  // The cap comes before the cast to signed, so a huge count can't turn negative. 2^32 s is about
  // 4.29e18 ns, under half of what 64-bit nanoseconds hold.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
}

}  // namespace

// The shift stops at 6 because 64 s already exceeds the minute and an unbounded shift would
// overflow. With 4 failures and a 15 s interval, 16 s is cut to 15 s; with 3 failures and 200 ms,
// the interval is raised to 1 s, which then wins over 8 s.
std::chrono::nanoseconds chain_retry_wait(unsigned failures, std::chrono::nanoseconds interval) {
  const std::chrono::nanoseconds doubled = std::chrono::seconds(std::int64_t{1} << std::min(failures, 6U));
  return std::min({doubled, std::chrono::nanoseconds(std::chrono::minutes(1)),
                   std::max(interval, std::chrono::nanoseconds(std::chrono::seconds(1)))});
}

std::chrono::nanoseconds min_metric_interval(const std::map<std::string, profiles::MetricSpec>& metrics,
                                             std::uint64_t default_interval_secs) {
  // Optional rather than a sentinel, so a periodic interval of 0 counts as a real minimum.
  std::optional<std::uint64_t> smallest;
  for (const auto& [name, spec] : metrics) {
    std::uint64_t secs = default_interval_secs;
    // A metric with no schedule, or one that isn't periodic, still takes part with the default:
    // 300 s periodic beside a calendar metric and a 15 s default gives 15 s.
    if (const auto& schedule = *profiles::metric_schedule(spec); schedule) {
      if (const auto* periodic = std::get_if<PeriodicSchedule>(&*schedule)) secs = periodic->interval_secs;
    }
    if (!smallest || secs < *smallest) smallest = secs;
  }
  return interval_of(smallest.value_or(default_interval_secs));
}

json::Value metric_poll_payload(const Uuid& device_id, std::int64_t generation) {
  json::Object body;
  body["device_id"] = json::Value(boost::uuids::to_string(device_id));
  body["generation"] = json::Value(generation);
  return json::Value(std::move(body));
}

std::shared_ptr<MetricChains> MetricChains::create(std::shared_ptr<queue::QueueStore> queue,
                                                   std::shared_ptr<DeviceIdSet> poll_scheduled_devices,
                                                   boost::asio::any_io_executor executor) {
  return std::make_shared<MetricChains>(std::move(queue), std::move(poll_scheduled_devices), std::move(executor));
}

// `tasks_` copies the executor because the body moves it into the timer queue. The queue is
// created last, as it needs both the stop token and the task group.
MetricChains::MetricChains(std::shared_ptr<queue::QueueStore> queue, std::shared_ptr<DeviceIdSet> poll_scheduled_devices,
                           boost::asio::any_io_executor executor)
    : queue_(std::move(queue)), scheduled_(std::move(poll_scheduled_devices)), tasks_(executor) {
  // The group outlives every spawn: the queue spawns only from calls made on this object.
  sleepers_ = TimerQueue::create(std::move(executor), stop_.get_token(),
                                 [tasks = &tasks_](awaitable<void> loop) { tasks->spawn(std::move(loop)); });
}

// Only raises the stop signal. An enqueue already under way isn't given the token, and entries
// stay in the map, so `live` can still answer true afterwards.
void MetricChains::shutdown() { stop_.request_stop(); }

awaitable<void> MetricChains::join() const { co_await tasks_.join(); }

bool MetricChains::holds(const Uuid& device_id, std::int64_t generation, State state, std::uint64_t token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  return it != entries_.end() && it->second.generation == generation && it->second.state == state &&
         it->second.token == token;
}

void MetricChains::enqueued(const Uuid& device_id, std::int64_t generation, std::uint64_t token, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) return;
  auto& e = it->second;
  // A worker may have claimed the new job before its id came back: then it already owns it.
  if (e.generation == generation && e.state == State::Enqueuing && e.token == token) {
    e.state = State::Pending;
    e.job_id = job_id;
    // Tokens are handed out from 1, so 0 matches no task.
    e.token = 0;
  }
}

awaitable<bool> MetricChains::start(Uuid device_id, std::int64_t generation) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    // An older entry is overwritten below, which makes the task or run that held it lose the
    // chain.
    if (it != entries_.end() && it->second.generation >= generation) co_return false;
    // The entry is reserved before the enqueue suspends, so a concurrent `start` of this
    // generation returns false instead of enqueuing a second job.
    token = next_token_++;
    entries_[device_id] = Entry{generation, State::Enqueuing, 0, token};
  }
  std::optional<Error> failure;
  std::optional<std::int64_t> id;
  try {
    id = co_await queue_->enqueue(QueueKind::MetricPoll, metric_poll_payload(device_id, generation), std::nullopt);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (!failure) {
    // Without an id the entry stays Enqueuing, and the first job of this generation to be claimed
    // takes the chain.
    if (id) enqueued(device_id, generation, token, *id);
    co_return true;
  }
  CORVANTIS_LOG_WARN(kHandlersTarget, kStartRetry, field("device_id", boost::uuids::to_string(device_id)),
                     field("error", logging::error_text(*failure)));
  auto self = shared_from_this();
  // Values go in as parameters, not captures: parameters live in the coroutine's frame, while
  // captures would die with the temporary lambda. The shared pointer keeps the object alive during
  // retries. One failure is already counted, so the waits run 1 s, 2 s, 4 s and on up to a minute.
  tasks_.spawn([](std::shared_ptr<MetricChains> chains, Uuid device, std::int64_t gen,
                  std::uint64_t tok) -> awaitable<void> {
    co_await chains->enqueue_next(device, gen, tok, kStartRetry, 1, std::chrono::minutes(1));
  }(self, device_id, generation, token));
  co_return true;
}

awaitable<bool> MetricChains::enqueue_next(Uuid device_id, std::int64_t generation, std::uint64_t token,
                                           std::string_view retry_message, unsigned failures,
                                           std::chrono::nanoseconds interval) {
  for (;;) {
    if (failures > 0) {
      const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          chain_retry_wait(failures - 1, interval));
      const bool slept = co_await sleep_unless_stopped(wait, stop_.get_token());
      if (!slept) co_return false;
    }
    // Checked after each wait, because meanwhile a job may have claimed the chain, a newer
    // generation started or the device been forgotten; enqueuing then would add a surplus job.
    if (!holds(device_id, generation, State::Enqueuing, token)) co_return false;
    std::optional<Error> failure;
    std::optional<std::int64_t> id;
    try {
      id = co_await queue_->enqueue(QueueKind::MetricPoll, metric_poll_payload(device_id, generation), std::nullopt);
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (!failure) {
      if (id) enqueued(device_id, generation, token, *id);
      co_return true;
    }
    CORVANTIS_LOG_WARN(kHandlersTarget, retry_message,
                       field("device_id", boost::uuids::to_string(device_id)),
                       field("error", logging::error_text(*failure)));
    ++failures;
  }
}

// Checks and takes ownership under one lock, so two workers with the same job can't both own it.
// With job 7 Pending, a claim by 57 is Duplicate, the first by 7 is Owner, and a second by 7 meets
// Running and is Duplicate.
MetricChains::Claim MetricChains::claim(const Uuid& device_id, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end() || it->second.generation < generation) {
    // No live chain of this generation in this process (e.g. a job queued before a restart):
    // this job carries the chain on.
    entries_[device_id] = Entry{generation, State::Running, job_id, 0};
    return Claim::Owner;
  }
  auto& e = it->second;
  if (e.generation > generation) return Claim::Duplicate;
  switch (e.state) {
    // Clearing the token takes the chain from the enqueuing task: its `enqueued` call then changes
    // nothing, and a retry loop ends at its next `holds`.
    case State::Enqueuing:
      // Either the job being enqueued right now or one from before: whichever runs first
      // carries the chain; the other finds it taken.
      e = Entry{generation, State::Running, job_id, 0};
      return Claim::Owner;
    case State::Pending:
      if (e.job_id != job_id) return Claim::Duplicate;
      e.state = State::Running;
      return Claim::Owner;
    case State::Running:   // the same job handed out twice, or another copy
    case State::Sleeping:  // the chain sleeps towards its next job
      return Claim::Duplicate;
  }
  return Claim::Duplicate;
}

void MetricChains::rearm(const Uuid& device_id, std::int64_t generation, std::int64_t job_id,
                         std::chrono::nanoseconds delay) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    if (it == entries_.end()) return;
    auto& e = it->second;
    if (e.generation != generation || e.state != State::Running || e.job_id != job_id) return;
    token = next_token_++;
    e = Entry{generation, State::Sleeping, 0, token};
  }
  // The sleep holds no reference to the object: a chain whose object is gone stays asleep.
  sleepers_->schedule_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(queue::jittered_interval(delay)),
      [weak = weak_from_this(), device_id, generation, token, delay] {
        // Jitter applies to the sleep alone; `wake` gets the plain delay, which caps the retry
        // waits.
        if (auto self = weak.lock()) self->wake(device_id, generation, token, delay);
      });
}

void MetricChains::wake(const Uuid& device_id, std::int64_t generation, std::uint64_t token,
                        std::chrono::nanoseconds interval) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    if (it == entries_.end()) return;
    auto& e = it->second;
    if (e.generation != generation || e.state != State::Sleeping || e.token != token) return;
    e.state = State::Enqueuing;
  }
  tasks_.spawn([](std::shared_ptr<MetricChains> self, Uuid device, std::int64_t gen, std::uint64_t tok,
                  std::chrono::nanoseconds every) -> awaitable<void> {
    co_await self->enqueue_next(device, gen, tok, kRearmRetry, 0, every);
  }(shared_from_this(), device_id, generation, token, interval));
}

// Keeps the job id in the entry, so the next run of that job can claim it while other jobs of the
// generation stay duplicates.
void MetricChains::release(const Uuid& device_id, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) return;
  auto& e = it->second;
  if (e.generation == generation && e.state == State::Running && e.job_id == job_id) e.state = State::Pending;
}

// A mismatch returns before the mark is touched, so a late run of an old job can't clear it under
// a live chain.
void MetricChains::stop(const Uuid& device_id, std::int64_t generation, std::int64_t job_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    if (it == entries_.end()) return;
    auto& e = it->second;
    // Pending: the job's last attempt failed before it could take the chain over.
    if (e.generation != generation || (e.state != State::Running && e.state != State::Pending) || e.job_id != job_id)
      return;
    entries_.erase(it);
  }
  scheduled_->erase(device_id);
}

// Ignores generation, state and job id. A sleeping re-arm or waiting retry later finds no entry
// and ends without enqueuing.
void MetricChains::forget(const Uuid& device_id) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(device_id);
  }
  scheduled_->erase(device_id);
}

// Unlike `stop`, it leaves the mark alone, since a newer chain of the device may rely on it.
void MetricChains::retire(const Uuid& device_id, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it != entries_.end() && it->second.generation == generation) entries_.erase(it);
}

bool MetricChains::live(const Uuid& device_id, std::int64_t generation) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  return it != entries_.end() && it->second.generation == generation;
}

}  // namespace corvantis::polling
