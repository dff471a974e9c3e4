/*
 * Moves each chain through a small state machine kept in entries_, which mutex_ guards. start
 * writes an Enqueuing entry under a fresh token and offers a job. The returned id makes the entry
 * Pending, a worker's claim makes it Running, rearm puts it to Sleeping, and wake brings it back
 * to Enqueuing. The lock is not held across a co_await, so a task that resumes compares
 * generation, state and token with the entry again and drops out if something else took the chain
 * over. rearm and release act only for the generation and job id that a claim made Running.
 */
#include "chains/device_chains.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <utility>

#include "core/attempt.hpp"
#include "core/stop.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"
#include "queue/schedule.hpp"

namespace corvantis::chains {

using logging::field;

namespace {

constexpr std::string_view kMetricStartRetry = "failed to enqueue the first metric poll of a chain — will retry";
constexpr std::string_view kMetricRearmRetry = "failed to re-arm metric poll chain — will retry";
constexpr std::string_view kRunRetry = "could not enqueue the next run of a device's chain; retrying";
// How long woken chains are gathered before their next jobs are enqueued together.
constexpr std::chrono::milliseconds kWokenGathering{10};
constexpr std::string_view kIdentityRetry = "failed to enqueue the next identity poll — retrying";

// Identity breaks out to the final return. With no default label, compilers can warn when a new
// ChainKind is left unhandled.
QueueKind queue_kind(ChainKind kind) {
  switch (kind) {
    case ChainKind::Metric:
      return QueueKind::MetricPoll;
    case ChainKind::Reachability:
      return QueueKind::ReachabilityPoll;
    case ChainKind::ServiceCheck:
      return QueueKind::ServiceCheckPoll;
    case ChainKind::Identity:
      break;
  }
  return QueueKind::SnmpPoll;
}

}  // namespace

// Mixes every field that operator== compares, so equal keys hash alike. The field a kind does not
// use holds a fixed default, so one device's metric, reachability and service-check keys differ
// only by the kind in the seed.
std::size_t ChainKeyHash::operator()(const ChainKey& key) const noexcept {
  std::size_t seed = static_cast<std::size_t>(key.kind());
  boost::hash_combine(seed, boost::hash<Uuid>()(key.device()));
  boost::hash_combine(seed, std::hash<std::string>()(key.address()));
  return seed;
}

std::chrono::nanoseconds chain_retry_wait(unsigned failures, std::chrono::nanoseconds interval) {
  // Capping the exponent at 6 keeps the shift in range for any count: 0 gives 1 s, 3 gives 8 s,
  // and 6 or more gives 64 s, which the next line cuts to a minute.
  const std::chrono::nanoseconds doubled = std::chrono::seconds(std::int64_t{1} << std::min(failures, 6U));
  // With an interval of 30 s, 5 failures give min(32 s, 60 s, 30 s) = 30 s. An interval of 200 ms
  // is first raised to 1 s, so a very short chain does not retry in a tight loop.
  return std::min({doubled, std::chrono::nanoseconds(std::chrono::minutes(1)),
                   std::max(interval, std::chrono::nanoseconds(std::chrono::seconds(1)))});
}

json::Value chain_payload(const ChainKey& key, std::int64_t generation) {
  switch (key.kind()) {
    case ChainKind::Metric: {
      queue::MetricPollPayload p;
      p.device_id = key.device();
      // The payload field is unsigned, so this keeps the value only for generations of zero or
      // more; -1 would become 2^64 - 1.
      p.generation = static_cast<std::uint64_t>(generation);
      return queue::write_payload(p);
    }
    case ChainKind::ServiceCheck: {
      queue::ServiceCheckPollPayload p;
      p.device_id = key.device();
      p.generation = static_cast<std::uint64_t>(generation);
      return queue::write_payload(p);
    }
    // The generation is dropped here and for identity, so a job of these kinds does not say which
    // generation queued it.
    case ChainKind::Reachability: {
      queue::ReachabilityPollPayload p;
      p.device_id = key.device();
      return queue::write_payload(p);
    }
    case ChainKind::Identity:
      break;
  }
  queue::SnmpPollPayload p;
  p.ip = key.address();
  p.recurring = true;
  return queue::write_payload(p);
}

// The object must be owned by a shared_ptr: start, wake and keep_trying call shared_from_this,
// which throws std::bad_weak_ptr without one.
std::shared_ptr<DeviceChains> DeviceChains::create(std::shared_ptr<queue::QueueStore> queue,
                                                   boost::asio::any_io_executor executor, RetrySleep retry_sleep) {
  return std::make_shared<DeviceChains>(std::move(queue), std::move(executor), std::move(retry_sleep));
}

// executor is moved only in the body, after tasks_ has been built from it. The timer queue comes
// last because it needs both the stop token and tasks_.
DeviceChains::DeviceChains(std::shared_ptr<queue::QueueStore> queue, boost::asio::any_io_executor executor,
                           RetrySleep retry_sleep)
    : queue_(std::move(queue)), retry_sleep_(std::move(retry_sleep)), tasks_(executor) {
  // An empty function means the caller gave no sleep of its own; calling it later would throw
  // std::bad_function_call.
  if (!retry_sleep_)
    retry_sleep_ = [](std::chrono::nanoseconds wait, std::stop_token stop) {
      return sleep_unless_stopped(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                                  std::move(stop));
    };
  // The group outlives every spawn: the queue spawns only from calls made on this object.
  sleepers_ = TimerQueue::create(std::move(executor), stop_.get_token(),
                                 [tasks = &tasks_](awaitable<void> loop) { tasks->spawn(std::move(loop)); });
}

// Only signals, and returns at once. The token reaches the timer queue, the retry sleeps and the
// gathering sleep in offer_woken; entries_ and the marks are left as they are.
void DeviceChains::shutdown() { stop_.request_stop(); }

awaitable<void> DeviceChains::join() const { co_await tasks_.join(); }

// start and claim call this with mutex_ held, and start does so even when it then refuses, so
// inserting a key that is already marked is normal.
void DeviceChains::mark(const ChainKey& key) {
  switch (key.kind()) {
    case ChainKind::Reachability:
      reachability_marks_->insert(key.device());
      break;
    case ChainKind::Identity:
      identity_marks_->insert(key.address());
      break;
    case ChainKind::Metric:  // the profile apply marks the device's polling itself
    case ChainKind::ServiceCheck:
      break;
  }
}

void DeviceChains::unmark(const ChainKey& key) {
  switch (key.kind()) {
    case ChainKind::Reachability:
      reachability_marks_->erase(key.device());
      break;
    case ChainKind::Identity:
      identity_marks_->erase(key.address());
      break;
    // start never sets this mark; start_polling does. Clearing it when the metric chain ends lets
    // the next unchanged start_polling start the chains again.
    case ChainKind::Metric:
      poll_marks_->erase(key.device());
      break;
    case ChainKind::ServiceCheck:
      break;
  }
}

// starting only chooses between the two metric texts, and the failure count is logged only for the
// reachability and service-check kinds.
void DeviceChains::log_retry(const ChainKey& key, bool starting, unsigned failures, const Error& error) {
  switch (key.kind()) {
    case ChainKind::Metric:
      CORVANTIS_LOG_WARN(kHandlersTarget, starting ? kMetricStartRetry : kMetricRearmRetry,
                         field("device_id", boost::uuids::to_string(key.device())),
                         field("error", logging::error_text(error)));
      return;
    case ChainKind::Reachability:
    case ChainKind::ServiceCheck:
      CORVANTIS_LOG_WARN(kHandlersTarget, kRunRetry, field("kind", as_str(queue_kind(key.kind()))),
                         field("device_id", boost::uuids::to_string(key.device())),
                         field("attempt", static_cast<int>(failures)), field("error", error.message()));
      return;
    case ChainKind::Identity:
      CORVANTIS_LOG_WARN(kHandlersTarget, kIdentityRetry, field("ip", key.address()), field("error", error.message()));
      return;
  }
}

// The token tells apart two tasks that agree on everything else. If generation 3 is started with
// token 5, forgotten, and started again with token 6, the first task still matches generation and
// state but not the token, so it gives up.
bool DeviceChains::holds(const ChainKey& key, std::int64_t generation, State state, std::uint64_t token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.generation == generation && it->second.state == state &&
         it->second.token == token;
}

// Suppose token 7 enqueues job 41 and a worker claims 41 before the id arrives: the entry is
// already Running with token 0, so nothing is written. Setting it back to Pending would let a
// second hand-out of job 41 become Owner too.
void DeviceChains::enqueued(const ChainKey& key, std::int64_t generation, std::uint64_t token, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& e = it->second;
  // A worker may have claimed the new job before its id came back: then it already owns it.
  if (e.generation == generation && e.state == State::Enqueuing && e.token == token) {
    e.state = State::Pending;
    e.job_id = job_id;
    // Tokens count up from 1, so 0 matches no task, and one left over from this enqueue can no
    // longer pass holds.
    e.token = 0;
  }
}

awaitable<DeviceChains::Offer> DeviceChains::offer(const ChainKey& key, std::int64_t generation, std::uint64_t token,
                                                   std::optional<Error>& error) {
  // Identity jobs are deduplicated by their address, so a one-shot re-check of the address and
  // the chain never run side by side.
  std::optional<std::string> dedupe;
  if (key.kind() == ChainKind::Identity) dedupe = key.address();
  // The result has two layers: an error when the enqueue failed, otherwise an optional id that is
  // empty when no new job was added.
  const auto id = co_await attempt(
      [&] { return queue_->enqueue(queue_kind(key.kind()), chain_payload(key, generation), std::move(dedupe)); });
  if (!id) {
    error = id.error();
    co_return Offer::Failed;
  }
  if (*id) {
    enqueued(key, generation, token, **id);
    co_return Offer::Landed;
  }
  // Absorbed by a live job of the address: offered again once it has had time to finish (or
  // taken over by it, when it is a run of this chain).
  co_return key.kind() == ChainKind::Identity ? Offer::Absorbed : Offer::Landed;
}

awaitable<bool> DeviceChains::start(ChainKey key, std::int64_t generation) {
  std::uint64_t token = 0;
  {
    // The entry is written before the enqueue, so a worker that gets the job early finds it
    // Enqueuing and can claim it. Two concurrent starts of one generation meet at this lock, and
    // the second returns false.
    std::lock_guard lock(mutex_);
    mark(key);
    auto it = entries_.find(key);
    // With generation 4 live, a start of 3 or 4 is refused, while 5 replaces the entry and so cuts
    // off whatever held it. A Forgotten entry never refuses, whatever its generation.
    if (it != entries_.end() && it->second.state != State::Forgotten && it->second.generation >= generation)
      co_return false;
    token = next_token_++;
    entries_.insert_or_assign(key, Entry{generation, State::Enqueuing, 0, token});
  }
  std::optional<Error> error;
  const Offer first = co_await offer(key, generation, token, error);
  if (first == Offer::Landed) co_return true;
  if (error) log_retry(key, true, 1, *error);
  // The lambda captures nothing and takes everything as parameters: those are copied into the
  // coroutine's frame, while captures would die with the temporary lambda. The self pointer keeps
  // the object alive for as long as the task runs. The try just made counts as one, so the first
  // wait is 1 s.
  tasks_.spawn([](std::shared_ptr<DeviceChains> self, ChainKey chain, std::int64_t gen, std::uint64_t tok,
                  bool failed) -> awaitable<void> {
    co_await self->keep_offering(std::move(chain), gen, tok, true, failed ? 1 : 0, failed ? 0 : 1,
                                 std::chrono::minutes(1));
  }(shared_from_this(), key, generation, token, first == Offer::Failed));
  co_return true;
}

awaitable<void> DeviceChains::keep_offering(ChainKey key, std::int64_t generation, std::uint64_t token,
                                            bool starting, unsigned failures, unsigned absorbed,
                                            std::chrono::nanoseconds interval) {
  for (;;) {
    // Both counts are zero only for an identity chain that has just woken, which is offered at
    // once. Otherwise the count is at least 1, so subtracting 1 cannot wrap.
    if (failures > 0 || absorbed > 0) {
      const auto wait = chain_retry_wait((failures > 0 ? failures : absorbed) - 1, interval);
      const bool slept = co_await retry_sleep_(wait, stop_.get_token());
      if (!slept) co_return;
    }
    // Checked after the sleep, because a claim, a newer start or a forget may have taken the chain
    // meanwhile; offering then would queue a second job for it.
    if (!holds(key, generation, State::Enqueuing, token)) co_return;
    std::optional<Error> error;
    const Offer next = co_await offer(key, generation, token, error);
    if (next == Offer::Landed) co_return;
    if (next == Offer::Absorbed) {
      // An absorbed offer shows that the queue answered, so the failure backoff starts over while
      // the absorbed waits go on doubling: 1 s, 2 s, 4 s.
      failures = 0;
      ++absorbed;
      continue;
    }
    ++failures;
    log_retry(key, starting, failures, *error);
  }
}

// Decides under one lock whether this run carries the chain, so of two workers handed the same job
// only the first gets Owner. The Forgotten test comes before mark, or a leftover job would mark a
// deleted device's address again.
DeviceChains::Claim DeviceChains::claim(const ChainKey& key, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A job of a chain whose device was deleted: the chain is over.
  if (it != entries_.end() && it->second.state == State::Forgotten) return Claim::Duplicate;
  // Whatever started the chain (a job left by an earlier process life too), it runs.
  mark(key);
  if (it == entries_.end() || it->second.generation < generation) {
    // No live chain of this generation in this process (e.g. a job queued before a restart):
    // this job carries the chain on.
    entries_.insert_or_assign(key, Entry{generation, State::Running, job_id, 0});
    return Claim::Owner;
  }
  auto& e = it->second;
  // Older than the live chain: with generation 5 in the entry, a queued job of generation 4 ends
  // here and leaves the entry alone.
  if (e.generation > generation) return Claim::Duplicate;
  switch (e.state) {
    case State::Enqueuing:
      // Either the job being enqueued right now or one from before: whichever runs first
      // carries the chain; the other finds it taken.
      e = Entry{generation, State::Running, job_id, 0};
      return Claim::Owner;
    case State::Pending:
      // Only the job recorded by enqueued, or put back by release, may run. If 41 is pending, a
      // stray job 38 of the same generation is a duplicate.
      if (e.job_id != job_id) return Claim::Duplicate;
      e.state = State::Running;
      return Claim::Owner;
    case State::Running:   // the same job handed out twice, or another copy
    case State::Sleeping:  // the chain sleeps towards its next job
    case State::Forgotten:
      return Claim::Duplicate;
  }
  return Claim::Duplicate;
}

// The interval runs from this call, not from when the job was queued, so the time a run takes is
// added to the rhythm.
void DeviceChains::rearm(const ChainKey& key, std::int64_t generation, std::int64_t job_id,
                         std::chrono::nanoseconds delay) {
  std::uint64_t token = 0;
  const auto sleep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(queue::jittered_interval(delay));
  const auto now = std::chrono::steady_clock::now();
  // Saturated like the timer queue's own wait.
  const auto wakes = sleep < std::chrono::steady_clock::time_point::max() - now
                         ? now + sleep
                         : std::chrono::steady_clock::time_point::max();
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto& e = it->second;
    if (e.generation != generation || e.state != State::Running || e.job_id != job_id) return;
    token = next_token_++;
    // Dropping the job id ends the run's ownership: a later release or stop with that id no longer
    // matches, and the job handed out again is a Duplicate.
    e = Entry{generation, State::Sleeping, 0, token, wakes};
  }
  // The sleep holds no reference to the object: a chain whose object is gone stays asleep.
  sleepers_->schedule_at(
      wakes,
      [weak = weak_from_this(), key, generation, token, delay] {
        if (auto self = weak.lock()) self->wake(key, generation, token, delay);
      });
}

// interval is the delay without its jitter and serves only to cap the retry waits if the enqueue
// fails.
void DeviceChains::wake(const ChainKey& key, std::int64_t generation, std::uint64_t token,
                        std::chrono::nanoseconds interval) {
  bool start_offering = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto& e = it->second;
    // Timers are not cancelled when a chain is forgotten or replaced. They still fire, and this
    // check turns them into no-ops.
    if (e.generation != generation || e.state != State::Sleeping || e.token != token) return;
    e.state = State::Enqueuing;
    // An identity job carries the address as its key, which a batch does not check: alone.
    if (key.kind() != ChainKind::Identity) {
      woken_.push_back(WokenChain{key, generation, token, interval});
      // The flag is set here and cleared in offer_woken under the same mutex, so a chain is either
      // seen by the running task or starts a new one. If three chains wake together, the first
      // spawns the task and the other two only append.
      if (std::exchange(offering_woken_, true)) return;
      start_offering = true;
    }
  }
  if (start_offering) {
    tasks_.spawn([](std::shared_ptr<DeviceChains> self) -> awaitable<void> { co_await self->offer_woken(); }(
        shared_from_this()));
    return;
  }
  tasks_.spawn([](std::shared_ptr<DeviceChains> self, ChainKey chain, std::int64_t gen, std::uint64_t tok,
                  std::chrono::nanoseconds every) -> awaitable<void> {
    co_await self->keep_offering(std::move(chain), gen, tok, false, 0, 0, every);
  }(shared_from_this(), key, generation, token, interval));
}

awaitable<void> DeviceChains::offer_woken() {
  for (;;) {
    // Chains wake spread over their intervals: a short gathering turns a fleet's wakes into a
    // few statements (and claims of several jobs each) at the cost of a moment's delay.
    if (!co_await sleep_unless_stopped(kWokenGathering, stop_.get_token())) co_return;
    std::vector<WokenChain> woken;
    {
      // Finding the list empty and clearing the flag happen under one lock; a wake between the two
      // would append a chain that no task picks up.
      std::lock_guard lock(mutex_);
      // Taking the whole list leaves woken_ free for chains that wake during the enqueues below;
      // the next round of the loop picks those up.
      woken.swap(woken_);
      if (woken.empty()) {
        offering_woken_ = false;
        co_return;
      }
    }
    for (const auto kind : {ChainKind::Metric, ChainKind::Reachability, ChainKind::ServiceCheck}) {
      std::vector<const WokenChain*> offered;
      std::vector<json::Value> payloads;
      for (const auto& w : woken) {
        // Deleted or taken over while it waited: nothing to enqueue for it.
        if (w.key.kind() != kind || !holds(w.key, w.generation, State::Enqueuing, w.token)) continue;
        // offered and payloads grow in step, so index i means the same chain in both and in the
        // returned ids. The pointers stay valid because woken is not changed in this round.
        offered.push_back(&w);
        payloads.push_back(chain_payload(w.key, w.generation));
      }
      if (offered.empty()) continue;
      const auto ids = co_await attempt([&] { return queue_->enqueue_unkeyed(queue_kind(kind), std::move(payloads)); });
      for (std::size_t i = 0; i < offered.size(); ++i) {
        const WokenChain& w = *offered[i];
        if (ids) {
          // A chain claimed or replaced while the batch was in flight fails the checks in enqueued
          // and is left alone.
          enqueued(w.key, w.generation, w.token, (*ids)[i]);
          continue;
        }
        log_retry(w.key, false, 1, ids.error());
        // The chain is copied into the task because woken is gone after this round. It starts with
        // one failure counted, so its first retry comes after 1 s.
        tasks_.spawn([](std::shared_ptr<DeviceChains> self, WokenChain chain) -> awaitable<void> {
          co_await self->keep_offering(std::move(chain.key), chain.generation, chain.token, false, 1, 0, chain.interval);
        }(shared_from_this(), w));
      }
    }
  }
}

// Keeps the job id, so the repeated run passes the Pending check in claim: job 41 goes from
// Running to Pending, and its next hand-out is Owner again.
void DeviceChains::release(const ChainKey& key, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& e = it->second;
  if (e.generation == generation && e.state == State::Running && e.job_id == job_id) e.state = State::Pending;
}

// The mark is cleared only when the entry was erased or did not exist. A run that has already
// re-armed finds Sleeping here and returns, leaving chain and mark in place.
void DeviceChains::stop(const ChainKey& key, std::int64_t generation, std::int64_t job_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // No entry: no element of the chain lives in this process (a job of an earlier life that
    // failed before it could claim the chain), so the chain is over.
    if (it != entries_.end()) {
      auto& e = it->second;
      // Pending: the job's last attempt failed before it could take the chain over.
      if (e.generation != generation || (e.state != State::Running && e.state != State::Pending) ||
          e.job_id != job_id)
        return;
      entries_.erase(it);
    }
  }
  unmark(key);
}

// Checks neither generation nor job id. Tasks and timers of the chain find no entry and drop out,
// but a queued job that calls claim afterwards would become Owner of a new entry.
void DeviceChains::forget(const ChainKey& key) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
  unmark(key);
}

void DeviceChains::forget_device(const Uuid& device, std::optional<std::string> address) {
  for (const auto& key : {ChainKey::metric(device), ChainKey::reachability(device), ChainKey::service_check(device)})
    forget(key);
  metric_schedule_->forget_device(device);
  pruned_->forget_device(device);
  service_checks_->forget_schedule(device);
  if (!address) return;
  auto identity = ChainKey::identity(std::move(*address));
  {
    std::lock_guard lock(mutex_);
    // Replaces even a live entry, so a sleeping or enqueuing task of the address fails its next
    // check. Generation 0 is only a filler, since claim and start look at the Forgotten state
    // first.
    entries_.insert_or_assign(identity, Entry{0, State::Forgotten, 0, 0});
  }
  unmark(identity);
}

bool DeviceChains::forgotten(const ChainKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.state == State::Forgotten;
}

awaitable<void> DeviceChains::start_polling(Uuid device, std::int64_t generation, bool changed) {
  // The memories are cleared before either chain starts, so the first run of the new generation
  // cannot read the old schedule.
  if (changed) {
    metric_schedule_->forget_device(device);
    service_checks_->forget_schedule(device);
  }
  // Inserted even when changed is true, because start does not mark these kinds. An unchanged call
  // on an unmarked device, as after a restart, gets true here and goes on to start both chains.
  const bool inserted = poll_marks_->insert(device);
  // Unchanged and already marked: this generation's chains run in this process.
  if (!changed && !inserted) co_return;
  const auto metric = ChainKey::metric(device);
  (void)co_await start(metric, generation);
  const auto checks = ChainKey::service_check(device);
  (void)co_await start(checks, generation);
}

// The first try runs inside the caller's await, so a step that succeeds at once is finished on
// return; only the retries move to the background.
awaitable<void> DeviceChains::keep_trying(StartStep step) {
  const bool done = co_await step(0);
  if (done) co_return;
  tasks_.spawn([](std::shared_ptr<DeviceChains> self, StartStep retried) -> awaitable<void> {
    co_await self->keep_retrying(std::move(retried), 1);
  }(shared_from_this(), std::move(step)));
}

awaitable<void> DeviceChains::keep_retrying(StartStep step, unsigned failures) {
  for (;; ++failures) {
    // failures starts at 1 here, so the waits run 1 s, 2 s, 4 s and so on up to a minute, and the
    // step is then told 1, 2, 3 earlier failures.
    const bool slept = co_await retry_sleep_(chain_retry_wait(failures - 1, std::chrono::minutes(1)), stop_.get_token());
    if (!slept) co_return;
    const bool done = co_await step(failures);
    if (done) co_return;
  }
}

// Matches on generation alone, whatever the state or job id, and unlike stop leaves the mark set.
// A stale run of generation 4 therefore cannot erase an entry of generation 5.
void DeviceChains::retire(const ChainKey& key, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.generation == generation) entries_.erase(it);
}

std::optional<std::chrono::steady_clock::time_point> DeviceChains::sleeping_until(const ChainKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // wakes is filled in only by rearm, so in other states it would be the clock's epoch and not a
  // real time.
  if (it == entries_.end() || it->second.state != State::Sleeping) return std::nullopt;
  return it->second.wakes;
}

bool DeviceChains::live(const ChainKey& key, std::int64_t generation) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A chain whose enqueue is still being retried counts as live, since its entry stays Enqueuing
  // throughout.
  return it != entries_.end() && it->second.state != State::Forgotten && it->second.generation == generation;
}

}  // namespace corvantis::chains
