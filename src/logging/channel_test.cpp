/*
 * Tests the log channel's promises: a bounded queue that refuses instead of waiting, delivery in
 * order across threads, and a clean end from either side. The ends are signalled by destruction,
 * so the tests move senders and receivers into scopes, threads or coroutines to choose when they
 * go.
 */
#include "logging/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace corvantis::logging {
namespace channel_test {

namespace asio = boost::asio;

LogEntry entry(std::string message) {
  return LogEntry{std::chrono::system_clock::now(), "INFO", "corvantis_test", std::move(message), {}};
}

TEST(LogChannel, FullChannelDropsNewEntriesWithoutWaiting) {
  auto channel = LogChannel::create();
  for (std::size_t i = 0; i < LogChannel::kCapacity; ++i) ASSERT_TRUE(channel.sender.offer(entry(std::to_string(i))));
  EXPECT_FALSE(channel.sender.offer(entry("overflow")));
  EXPECT_EQ(channel.receiver.size(), LogChannel::kCapacity);
  // Taking the oldest entry frees one slot, so the next offer succeeds.
  EXPECT_EQ(channel.receiver.try_receive()->message, "0");
  EXPECT_TRUE(channel.sender.offer(entry("room again")));
}

TEST(LogChannel, OffersToAGoneReceiverAreDropped) {
  auto channel = LogChannel::create(4);
  auto sender = channel.sender;
  { auto gone = std::move(channel.receiver); }
  // Destroying `gone` marked the receiver as gone. The moved-from receiver holds no state, so its
  // own destructor does nothing.
  EXPECT_FALSE(sender.offer(entry("nobody listens")));
}

TEST(LogChannel, ReceiverGetsEntriesInOrderFromOtherThreadsThenEndsWhenSendersAreGone) {
  auto channel = LogChannel::create(64);
  asio::io_context io;
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = co_await channel.receiver.async_receive(asio::use_awaitable);
      if (!next) break;
      got.push_back(next->message);
    }
    ended = true;
  }, asio::detached);
  // The thread must own the only sender: its end closes the channel and lets the loop finish. With
  // 1000 entries and 64 slots, a refused offer is retried.
  std::thread producer([sender = std::move(channel.sender)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      while (!sender.offer(entry(std::to_string(i)))) std::this_thread::yield();
    }
  });
  io.run();
  producer.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST(LogChannel, OffersAfterTheRuntimeIsGoneAreDroppedSafely) {
  auto channel = LogChannel::create(4);
  bool ended = false;
  {
    asio::io_context io;
    asio::co_spawn(io, [rx = std::move(channel.receiver), &ended]() mutable -> asio::awaitable<void> {
      auto next = co_await rx.async_receive(asio::use_awaitable);
      ended = !next;
    }, asio::detached);
    io.run_one();  // the receiver now waits for an entry
  }
  // The waiting task went with its context, and its receiver with it.
  EXPECT_FALSE(ended);
  // Destroying the context dropped the pending wait and the coroutine frame with `rx`, whose
  // destructor makes this offer return false.
  EXPECT_FALSE(channel.sender.offer(entry("after shutdown")));
}

}  // namespace channel_test
}  // namespace corvantis::logging
