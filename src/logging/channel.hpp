// The bounded channel between the stored-log output and the log persister: senders offer
// from any thread without ever waiting; one receiver takes entries in order, awaiting them
// on its executor.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "logging/entry.hpp"

namespace corvantis::logging {

namespace detail {
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<LogEntry> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  // The receiver's pending wait, completed by the next offer or by the last sender leaving.
  std::move_only_function<void(std::optional<LogEntry>)> waiter;
  // The execution context whose shutdown drops the pending wait.
  const void* watched_context = nullptr;
};
// Drops a channel's pending wait when the execution context it would complete on shuts
// down, so a log event after the runtime is gone never posts to a destroyed context.
class ChannelShutdown final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ChannelShutdown(boost::asio::execution_context& context) : service(context) {}
  void watch(const std::shared_ptr<ChannelState>& state);

 private:
  void shutdown() override;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ChannelState>> states_;
};

struct SenderToken {
  std::shared_ptr<ChannelState> state;
  ~SenderToken();
};
}  // namespace detail

class LogSender {
 public:
  // Queues the entry unless the channel is full or its receiver is gone; never waits.
  // Returns whether the entry was taken.
  bool offer(LogEntry entry) noexcept;

 private:
  friend struct LogChannel;
  explicit LogSender(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  // Copies share one token: the channel ends when the last copy is gone.
  std::shared_ptr<detail::SenderToken> token_;
};

class LogReceiver {
 public:
  LogReceiver(LogReceiver&&) noexcept = default;
  LogReceiver& operator=(LogReceiver&&) noexcept = default;
  ~LogReceiver();

  // The next entry without waiting, if one is queued.
  std::optional<LogEntry> try_receive();

  std::size_t size() const;

  // Completes with the next entry, or with none once every sender is gone and the queue is
  // empty. One wait at a time; the completion runs on the handler's associated executor.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<LogEntry>)>(
        [state = state_](auto handler) {
          // The pending wait counts as work, so its executor keeps running until an entry
          // (or the end) arrives from another thread.
          auto executor = boost::asio::get_associated_executor(handler);
          auto& context = boost::asio::query(executor, boost::asio::execution::context);
          if (state->watched_context != &context) {
            boost::asio::use_service<detail::ChannelShutdown>(context).watch(state);
            state->watched_context = &context;
          }
          auto work = boost::asio::make_work_guard(executor);
          auto complete = [h = std::move(handler), work = std::move(work)](
                              std::optional<LogEntry> entry) mutable {
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, [h = std::move(h), e = std::move(entry)]() mutable {
              std::move(h)(std::move(e));
            });
            work.reset();
          };
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty()) {
            auto entry = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            complete(std::move(entry));
          } else if (state->senders_gone) {
            lock.unlock();
            complete(std::nullopt);
          } else {
            state->waiter = std::move(complete);
          }
        },
        token);
  }

 private:
  friend struct LogChannel;
  explicit LogReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

struct LogChannel {
  // The stored-log output's capacity.
  static constexpr std::size_t kCapacity = 8192;
  LogSender sender;
  LogReceiver receiver;

  static LogChannel create(std::size_t capacity = kCapacity);
};

}  // namespace corvantis::logging
