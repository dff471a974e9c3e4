// Where stored log lines go, and the task that moves them there from the stored-log channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "logging/channel.hpp"
#include "logging/entry.hpp"

namespace corvantis::logging {

// Shared by the persister (append) and the log cleanup loop (prune_before), which may call
// it concurrently. Failures are thrown as corvantis::Error.
class LogStore {
 public:
  virtual ~LogStore() = default;
  virtual boost::asio::awaitable<void> append(LogEntry entry) = 0;
  // Deletes every line whose time stamp is strictly before `cutoff`; returns how many went
  // (0 where the backend deletes on its own without a count).
  virtual boost::asio::awaitable<std::uint64_t> prune_before(std::chrono::system_clock::time_point cutoff) = 0;
};

// Takes entries one at a time, in channel order, and appends each; ends when every sender is
// gone and the channel is empty. A failed append costs that entry and one line on standard
// error, written directly: going through the logging facility would turn a failing store
// into a stream of log entries about its own failures.
boost::asio::awaitable<void> log_persister(LogReceiver rx, std::shared_ptr<LogStore> store);

// Starts log_persister as a detached task on `executor` and returns at once.
void spawn_log_persister(boost::asio::any_io_executor executor, LogReceiver rx,
                         std::shared_ptr<LogStore> store);

}  // namespace corvantis::logging
