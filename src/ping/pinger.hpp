// ICMP reachability: does an address answer echo requests, and what share of a short burst
// went unanswered. One ICMP socket serves every caller: an unprivileged datagram socket, or a
// raw one where the kernel refuses the former but the process may open raw sockets. Replies
// are handed to the attempt waiting for them by source address and sequence number.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace corvantis::ping {

struct PingOutcome {
  bool reachable = false;
  double loss_pct = 100.0;  // share of attempts without a reply, 0.0 to 100.0
  friend bool operator==(const PingOutcome&, const PingOutcome&) = default;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // retries + 1 attempts, one after another, each waiting at most `timeout` for its reply;
  // never fails: every problem counts as an unanswered attempt.
  virtual boost::asio::awaitable<PingOutcome> ping(std::string ip, std::chrono::milliseconds timeout,
                                                   std::uint32_t retries) = 0;
};

enum class IcmpSocket : std::uint8_t { Datagram, Raw };

class IcmpPinger final : public Pinger {
 public:
  // Opens the IPv4 datagram ICMP socket (the kernel must allow the process's group in
  // net.ipv4.ping_group_range); when that is refused, a raw ICMP socket (root or
  // CAP_NET_RAW). Starts its receiver on `executor`. Throws Error when neither opens.
  static std::shared_ptr<IcmpPinger> create(boost::asio::any_io_executor executor);
  // The same with one kind of socket only.
  static std::shared_ptr<IcmpPinger> open(boost::asio::any_io_executor executor, IcmpSocket kind);
  IcmpSocket socket_kind() const noexcept;
  ~IcmpPinger() override;

  boost::asio::awaitable<PingOutcome> ping(std::string ip, std::chrono::milliseconds timeout,
                                           std::uint32_t retries) override;

  struct State;

 private:
  explicit IcmpPinger(std::shared_ptr<State> state);
  boost::asio::awaitable<bool> attempt(std::uint32_t address, std::chrono::milliseconds timeout);

  std::shared_ptr<State> state_;
};

}  // namespace corvantis::ping
