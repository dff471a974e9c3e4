/*
 * Runs the persister on an `io_context` against an in-memory store, then checks both what was
 * stored and what reached standard error.
 */
#include "logging/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace corvantis::logging {
namespace store_test {

namespace asio = boost::asio;

// Appends into memory, refusing every entry whose message says so; each append suspends
// once so entries really are stored one at a time across awaits.
class MemoryStore : public LogStore {
 public:
  asio::awaitable<void> append(LogEntry entry) override {
    // Posting to the coroutine's own executor hands control back to the event loop before anything
    // is stored.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // A refused entry throws before `push_back`, so it leaves no trace in `stored`; the context
    // comes first in the error text, as in `inserting log line: disk full`.
    if (entry.message.starts_with("refuse")) throw corvantis::Error("disk full").context("inserting log line");
    stored.push_back(entry.message);
  }
  asio::awaitable<std::uint64_t> prune_before(std::chrono::system_clock::time_point) override { co_return 0; }
  std::vector<std::string> stored;
};

LogEntry entry(std::string message) {
  return LogEntry{std::chrono::system_clock::now(), "INFO", "corvantis_test", std::move(message), {}};
}

TEST(LogPersister, StoresInOrderAndReportsEachFailedAppendOnStandardError) {
  auto channel = LogChannel::create(16);
  // All five offers must succeed while nothing is receiving yet.
  for (auto m : {"one", "refuse two", "three", "refuse four", "five"}) ASSERT_TRUE(channel.sender.offer(entry(m)));
  auto store = std::make_shared<MemoryStore>();
  asio::io_context io;
  testing::internal::CaptureStderr();
  spawn_log_persister(io.get_executor(), std::move(channel.receiver), store);
  { auto last_sender = std::move(channel.sender); }  // the channel ends once drained
  // Returns once no work is left. The last sender has to be gone by then, because that is what
  // lets the persister leave its loop after the fifth entry.
  io.run();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->stored, (std::vector<std::string>{"one", "three", "five"}));
  EXPECT_EQ(err,
            "log persister: failed to append entry: inserting log line: disk full\n"
            "log persister: failed to append entry: inserting log line: disk full\n");
}

}  // namespace store_test
}  // namespace corvantis::logging
