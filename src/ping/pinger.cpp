#include "ping/pinger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "core/error.hpp"
#include "core/signal_wait.hpp"
#include "logging/log.hpp"

namespace corvantis::ping {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "corvantis_ping::client";
using Channel = SignalChannel;

std::uint16_t checksum(const std::uint8_t* data, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (n % 2) sum += data[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}
}  // namespace

struct IcmpPinger::State {
  asio::generic::datagram_protocol::socket socket;
  IcmpSocket kind = IcmpSocket::Datagram;
  // Set into every request. A datagram socket replaces it with its own and delivers only its
  // own replies; a raw socket sees every ICMP message of the host, so replies are also
  // matched on it there.
  std::uint16_t identifier = 0;
  std::mutex mutex;
  // Attempts waiting for their reply, by (IPv4 address in host order, sequence number).
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::shared_ptr<Channel>> waiting;
  std::atomic<std::uint16_t> sequence;

  explicit State(asio::any_io_executor ex) : socket(ex) {
    std::random_device rd;
    sequence.store(static_cast<std::uint16_t>(rd()));
    identifier = static_cast<std::uint16_t>(rd());
  }
};

namespace {
asio::awaitable<void> receive_loop(std::shared_ptr<IcmpPinger::State> state) {
  std::uint8_t buf[1500];
  while (state->socket.is_open()) {
    asio::generic::datagram_protocol::endpoint from;
    auto [ec, n] = co_await state->socket.async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    // A datagram ICMP socket delivers the ICMP message alone; a raw one with its IPv4 header
    // in front, and also the host's other ICMP traffic.
    const std::uint8_t* icmp = buf;
    if (state->kind == IcmpSocket::Raw) {
      if (n < 20 || (buf[0] >> 4) != 4) continue;
      const std::size_t header = static_cast<std::size_t>(buf[0] & 0x0F) * 4;
      if (header < 20 || n < header) continue;
      icmp = buf + header;
      n -= header;
    }
    if (n < 8 || icmp[0] != 0 || icmp[1] != 0) continue;
    if (state->kind == IcmpSocket::Raw &&
        static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]) != state->identifier) {
      continue;
    }
    if (from.size() < sizeof(sockaddr_in)) continue;
    sockaddr_in sin;
    std::memcpy(&sin, from.data(), sizeof sin);
    if (sin.sin_family != AF_INET) continue;
    const std::uint32_t address = ntohl(sin.sin_addr.s_addr);
    const std::uint16_t seq = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(state->mutex);
      if (auto it = state->waiting.find({address, seq}); it != state->waiting.end()) channel = it->second;
    }
    if (channel) channel->try_send(boost::system::error_code{});
  }
}
}  // namespace

namespace {
// Opens the socket of that kind; the system's error code when it is refused.
boost::system::error_code open_icmp_socket(IcmpPinger::State& state, IcmpSocket kind) {
  const asio::generic::datagram_protocol protocol(AF_INET, IPPROTO_ICMP);
  boost::system::error_code ec;
  if (kind == IcmpSocket::Datagram) {
    state.socket.open(protocol, ec);
  } else {
    // Asio has no protocol object for a raw ICMP socket; the datagram socket object only
    // wraps the descriptor, and receive_from/sendto behave the same on it.
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
    state.socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) state.kind = kind;
  return ec;
}
}  // namespace

std::shared_ptr<IcmpPinger> IcmpPinger::open(asio::any_io_executor executor, IcmpSocket kind) {
  auto state = std::make_shared<State>(executor);
  if (auto ec = open_icmp_socket(*state, kind)) {
    throw Error(fmt::format("cannot open {} ICMP socket: {}",
                            kind == IcmpSocket::Datagram ? "an unprivileged datagram" : "a raw", ec.message()));
  }
  asio::co_spawn(executor, receive_loop(state), asio::detached);
  return std::shared_ptr<IcmpPinger>(new IcmpPinger(std::move(state)));
}

std::shared_ptr<IcmpPinger> IcmpPinger::create(asio::any_io_executor executor) {
  auto state = std::make_shared<State>(executor);
  const auto datagram = open_icmp_socket(*state, IcmpSocket::Datagram);
  if (datagram) {
    // Hosts and containers often keep net.ipv4.ping_group_range closed; a process allowed to
    // open a raw ICMP socket (root or CAP_NET_RAW) still gets a working pinger.
    if (auto raw = open_icmp_socket(*state, IcmpSocket::Raw)) {
      throw Error(fmt::format(
          "cannot open an unprivileged ICMP socket: {} (allow the process's group in net.ipv4.ping_group_range); "
          "a raw ICMP socket is not permitted either: {}",
          datagram.message(), raw.message()));
    }
    CORVANTIS_LOG_INFO(kLogTarget, "unprivileged ICMP socket refused; pinging through a raw ICMP socket",
                       field("error", datagram.message()));
  }
  asio::co_spawn(executor, receive_loop(state), asio::detached);
  return std::shared_ptr<IcmpPinger>(new IcmpPinger(std::move(state)));
}

IcmpSocket IcmpPinger::socket_kind() const noexcept { return state_->kind; }

IcmpPinger::IcmpPinger(std::shared_ptr<State> state) : state_(std::move(state)) {}

IcmpPinger::~IcmpPinger() {
  // Closing ends the receiver, which holds the state until it has finished.
  asio::post(state_->socket.get_executor(), [state = state_] {
    boost::system::error_code ec;
    state->socket.close(ec);
  });
}

asio::awaitable<bool> IcmpPinger::attempt(std::uint32_t address, std::chrono::milliseconds timeout) {
  // Each attempt has its own sequence number, so overlapping pings of one address (a
  // reachability poll beside an operator's test) each get their own reply. The kernel puts
  // the socket's identifier into the request.
  const std::uint16_t seq = state_->sequence.fetch_add(1);
  const auto key = std::make_pair(address, seq);
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiting.emplace(key, channel).second) co_return false;
  }
  struct Unregister {
    State& s;
    std::pair<std::uint32_t, std::uint16_t> key;
    ~Unregister() {
      std::lock_guard lock(s.mutex);
      s.waiting.erase(key);
    }
  } unregister{*state_, key};

  std::uint8_t request[8] = {8,
                             0,
                             0,
                             0,
                             static_cast<std::uint8_t>(state_->identifier >> 8),
                             static_cast<std::uint8_t>(state_->identifier),
                             static_cast<std::uint8_t>(seq >> 8),
                             static_cast<std::uint8_t>(seq)};
  const std::uint16_t sum = checksum(request, sizeof request);
  request[2] = static_cast<std::uint8_t>(sum >> 8);
  request[3] = static_cast<std::uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  // A plain non-blocking sendto: the kernel call is thread-safe, so callers on any thread
  // share the socket while the receiver alone owns its asynchronous reads.
  const auto sent = ::sendto(state_->socket.native_handle(), request, sizeof request, MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent != static_cast<ssize_t>(sizeof request)) co_return false;

  // The reply is sent by the receiver, on whichever I/O thread reads it.
  const auto ec = co_await receive_until(channel, *channel, std::chrono::steady_clock::now() + timeout);
  co_return !ec;
}

asio::awaitable<PingOutcome> IcmpPinger::ping(std::string ip, std::chrono::milliseconds timeout,
                                              std::uint32_t retries) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) {
    CORVANTIS_LOG_WARN(kLogTarget, "IcmpPinger: not a valid IP address", field("ip", ip));
    co_return PingOutcome{false, 100.0};
  }
  // retries of 4294967295 would overflow the attempt count; it is held at that many attempts.
  const std::uint64_t attempts = std::uint64_t{retries} + 1;
  std::uint64_t replies = 0;
  for (std::uint64_t i = 0; i < attempts; ++i) {
    bool ok = false;
    // The socket is IPv4; an IPv6 target fails at once.
    if (address.is_v4()) ok = co_await attempt(address.to_v4().to_uint(), timeout);
    if (ok) {
      ++replies;
    } else if (i + 1 < attempts) {
      CORVANTIS_LOG_WARN(kLogTarget, "IcmpPinger: attempt failed, continuing", field("ip", ip),
                         field("attempt", i), field("retries", retries));
    }
  }
  co_return PingOutcome{replies > 0, static_cast<double>(attempts - replies) * 100.0 / static_cast<double>(attempts)};
}

}  // namespace corvantis::ping
