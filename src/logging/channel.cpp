#include "logging/channel.hpp"

namespace corvantis::logging {

namespace detail {
void ChannelShutdown::watch(const std::shared_ptr<ChannelState>& state) {
  std::lock_guard lock(mutex_);
  std::erase_if(states_, [](const auto& weak) { return weak.expired(); });
  states_.push_back(state);
}

void ChannelShutdown::shutdown() {
  std::vector<std::weak_ptr<ChannelState>> states;
  {
    std::lock_guard lock(mutex_);
    states.swap(states_);
  }
  for (const auto& weak : states) {
    auto state = weak.lock();
    if (!state) continue;
    std::move_only_function<void(std::optional<LogEntry>)> waiter;
    {
      std::lock_guard lock(state->mutex);
      waiter = std::move(state->waiter);
      state->waiter = nullptr;
      state->watched_context = nullptr;
    }
    // Destroyed outside the lock: the waiting coroutine's frame goes with it, and its
    // receiver takes the same lock on the way out.
    waiter = nullptr;
  }
}

SenderToken::~SenderToken() {
  std::move_only_function<void(std::optional<LogEntry>)> waiter;
  {
    std::lock_guard lock(state->mutex);
    state->senders_gone = true;
    // A waiting receiver only waits when the queue is empty, so this is the end for it.
    waiter = std::move(state->waiter);
    state->waiter = nullptr;
  }
  if (waiter) waiter(std::nullopt);
}
}  // namespace detail

bool LogSender::offer(LogEntry entry) noexcept {
  try {
    auto& state = *token_->state;
    std::unique_lock lock(state.mutex);
    if (state.receiver_gone) return false;
    if (state.waiter) {
      auto waiter = std::move(state.waiter);
      state.waiter = nullptr;
      lock.unlock();
      waiter(std::move(entry));
      return true;
    }
    if (state.queue.size() >= state.capacity) return false;
    state.queue.push_back(std::move(entry));
    return true;
  } catch (...) {
    return false;
  }
}

LogReceiver::~LogReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
  state_->waiter = nullptr;
}

std::optional<LogEntry> LogReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  auto entry = std::move(state_->queue.front());
  state_->queue.pop_front();
  return entry;
}

std::size_t LogReceiver::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

LogChannel LogChannel::create(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(capacity);
  // Built in place: a temporary token would close the channel when it is destroyed.
  auto token = std::shared_ptr<detail::SenderToken>(new detail::SenderToken{state});
  return LogChannel{LogSender(std::move(token)), LogReceiver(std::move(state))};
}

}  // namespace corvantis::logging
