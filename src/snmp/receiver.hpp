// The SNMP notification receiver: one UDP socket that takes SNMPv1 traps, SNMPv2c traps and
// informs and SNMPv3 traps and informs, authenticates and decrypts them, answers informs
// itself and hands over every notification it could decode.
//
// For SNMPv3 informs the receiver is the authoritative engine: it has its own engine ID and
// boot count (EngineIdentity, persisted by the caller before the bind so a restart never
// reuses a boot count), answers discovery and failed security checks with Reports, and the
// inform with a Response at the request's security level. For SNMPv3 traps the sender is
// authoritative and keys are localised to the sender's engine ID. Datagrams that do not
// decode, or fail a security check without asking for a report, are dropped silently.
//
// ReceiverCore is the datagram logic without a socket (pure but for its counters and the key
// cache; safe from several threads). NotificationReceiver owns the socket and is used by one
// coroutine at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "snmp/trap.hpp"
#include "snmp/usm.hpp"

namespace corvantis::snmp {

inline constexpr std::size_t kMinEngineIdLength = 5;
inline constexpr std::size_t kMaxEngineIdLength = 32;

// 17 random octets, never all 0x00 nor all 0xFF.
std::string fresh_engine_id();

// The refusal text for an engine ID or boot count, none when both are acceptable.
std::optional<std::string> check_engine_identity(std::string_view engine_id, std::int64_t boots);

// This receiver's own SNMPv3 engine: its ID, boot count and the instant its time counts from.
class EngineIdentity {
 public:
  // Stores the identity through `persist` before it may be used; a refusal or a failure of
  // `persist` is thrown as corvantis::Error.
  using Persist = std::function<boost::asio::awaitable<void>(std::string engine_id, std::int32_t boots)>;
  static boost::asio::awaitable<std::shared_ptr<const EngineIdentity>> establish(std::string engine_id,
                                                                                 std::int64_t boots,
                                                                                 Persist persist);
  // Without persistence, for tests and tools.
  EngineIdentity(std::string engine_id, std::int32_t boots,
                 std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now())
      : engine_id_(std::move(engine_id)), boots_(boots), started_(started) {}

  const std::string& engine_id() const noexcept { return engine_id_; }
  std::int32_t boots() const noexcept { return boots_; }
  // Seconds since the identity was created, capped at the largest engine time.
  std::int32_t engine_time(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const noexcept;

 private:
  std::string engine_id_;
  std::int32_t boots_;
  std::chrono::steady_clock::time_point started_;
};

// What one datagram gives: at most one notification, and at most one answer to send back.
struct DatagramOutcome {
  std::optional<Notification> notification;
  Bytes reply;  // empty: nothing to send
};

class ReceiverCore {
 public:
  // The users must be acceptable (usm_user_from_credentials) and at most one per name.
  ReceiverCore(std::shared_ptr<const EngineIdentity> identity, std::vector<UsmUser> users,
               std::shared_ptr<UsmKeyCache> keys);

  DatagramOutcome handle(ByteView datagram, const boost::asio::ip::udp::endpoint& source) const;

  const EngineIdentity* identity() const noexcept { return identity_.get(); }
  std::size_t user_count() const noexcept { return users_.size(); }
  // The usmStats counters, in the order of the usm_stats OIDs (unsupported levels, time
  // windows, unknown users, unknown engines, wrong digests, decryption errors).
  std::uint64_t stat(std::size_t index) const noexcept { return stats_[index].load(std::memory_order_relaxed); }

 private:
  DatagramOutcome handle_community(ByteView datagram, const boost::asio::ip::udp::endpoint& source) const;
  DatagramOutcome handle_v3(ByteView datagram, const boost::asio::ip::udp::endpoint& source) const;
  Bytes report(const V3Frame& frame, std::int32_t request_id, std::size_t stat_index, const UserKeys* keys) const;

  std::shared_ptr<const EngineIdentity> identity_;
  std::map<std::string, UsmUser, std::less<>> users_;
  std::shared_ptr<UsmKeyCache> keys_;
  mutable std::array<std::atomic<std::uint64_t>, 6> stats_{};
};

// Resolves "host:port" (an IPv6 host in brackets or not) and binds a UDP socket to the first
// address that binds. Throws corvantis::Error with the system's text, or "could not resolve
// to any address". The receive buffer is enlarged where the system allows.
boost::asio::awaitable<boost::asio::ip::udp::socket> bind_udp_socket(std::string bind_addr);

// One received datagram of a batch: its bytes and sender.
struct ReceivedDatagram {
  std::span<const std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint source;
};

// Reads datagrams in batches (recvmmsg) once the socket is readable; the views stay valid until
// the next call. A datagram longer than the slot is cut to `slot_size` bytes.
class DatagramBatchReader {
 public:
  DatagramBatchReader(std::size_t slots, std::size_t slot_size);
  ~DatagramBatchReader();
  DatagramBatchReader(const DatagramBatchReader&) = delete;
  DatagramBatchReader& operator=(const DatagramBatchReader&) = delete;
  // Whatever is queued now, without waiting: possibly none. Throws boost::system::system_error
  // for errors other than "would block".
  std::span<const ReceivedDatagram> read_ready(boost::asio::ip::udp::socket& socket);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class NotificationReceiver {
 public:
  // Binds; throws corvantis::Error with the text of the failure.
  static boost::asio::awaitable<std::unique_ptr<NotificationReceiver>> build(
      std::string bind_addr, std::shared_ptr<const EngineIdentity> identity, std::vector<UsmUser> users,
      std::shared_ptr<UsmKeyCache> keys);

  boost::asio::ip::udp::endpoint local_endpoint() const;
  boost::asio::ip::udp::socket& socket() noexcept { return socket_; }
  const ReceiverCore& core() const noexcept { return core_; }

  // Waits until the socket is readable, then handles every datagram queued (answering informs
  // and reports) and appends the notifications.
  boost::asio::awaitable<void> receive_batch(std::vector<Notification>& out);
  // The same without waiting, for a loop that awaited readability itself.
  void drain_ready(std::vector<Notification>& out);

 private:
  NotificationReceiver(boost::asio::ip::udp::socket socket, std::shared_ptr<const EngineIdentity> identity,
                       std::vector<UsmUser> users, std::shared_ptr<UsmKeyCache> keys);

  boost::asio::ip::udp::socket socket_;
  ReceiverCore core_;
  DatagramBatchReader reader_;
};

}  // namespace corvantis::snmp
