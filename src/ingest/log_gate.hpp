// A per-sender limit on a log line that outside datagrams can trigger: the first occurrence of
// a sender is logged, further ones within the window are only counted, and the count is handed
// back when the sender's next line is let through. Without it a flood of malformed datagrams,
// from any source and before any allow-list, writes one log line per datagram.
//
// The table is bounded: when it is full, senders whose window has passed go, and a new sender
// that still finds no room shares one common slot with every other such sender, so a spoofed
// flood of many addresses yields at most one extra line per window.
//
// Not synchronised: one listener task owns its gate.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace corvantis::ingest {

class SenderLogGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMaxSenders = 4096;

  explicit SenderLogGate(Clock::duration window = std::chrono::minutes(1),
                         std::size_t max_senders = kDefaultMaxSenders)
      : window_(window), max_senders_(max_senders == 0 ? 1 : max_senders) {}

  // Whether a line for `sender` may be logged at `now`: the number of lines of that sender (or
  // of the shared slot) suppressed since its last logged one, or nothing when this one is to be
  // suppressed (and is counted).
  std::optional<std::uint64_t> admit(const boost::asio::ip::address& sender, Clock::time_point now);

  std::size_t tracked() const noexcept { return senders_.size(); }

 private:
  struct Slot {
    Clock::time_point logged_at;
    std::uint64_t suppressed = 0;
  };
  std::optional<std::uint64_t> admit_slot(Slot& slot, Clock::time_point now);

  Clock::duration window_;
  std::size_t max_senders_;
  std::unordered_map<boost::asio::ip::address, Slot> senders_;
  std::optional<Slot> overflow_;
};

}  // namespace corvantis::ingest
