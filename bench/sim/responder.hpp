// A simulated fleet of SNMP agents for load runs: one UDP socket that answers for every
// address of 127.0.0.0/8, each address being one device with its own values, its own SNMPv3
// engine and its own record of metric-poll arrivals.
//
// The socket is bound to the wildcard address with IP_PKTINFO, so every datagram tells which
// loopback address it was sent to and the answer leaves from that same address (the client
// drops answers from any other source). Every device serves the same MIB shape:
//   - the system group (sysDescr, sysObjectID = kSysObjectId, sysUpTime, sysContact, sysName,
//     sysLocation, sysServices) and ifNumber;
//   - 20 scalars under kScalarRoot: .1 to .10 are Counter64s that grow with time, so every
//     poll reads new values; .11 to .20 are Gauge32s that change every five minutes;
//   - a 24-row ifTable (ifIndex, ifDescr, ifType, ifMtu, ifSpeed, ifPhysAddress,
//     ifAdminStatus, ifOperStatus, ifLastChange, ifInOctets, ifOutOctets).
// GET, GETNEXT and GETBULK are served over SNMPv2c (one community) and SNMPv3 (one USM user,
// authenticated, with or without privacy); SNMPv1 and SET are dropped.
//
// A metric poll is recognised by a GET that asks for the first counter; its arrival time is
// recorded per device (retransmissions of one request count once). A share of the devices can
// be silenced: they drop everything.
//
// Threads: the responder's sockets are served by coroutines on the io_context given; that
// context may be run by several threads. Every public member may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "snmp/ber.hpp"
#include "snmp/usm.hpp"

namespace corvantis::sim {

inline constexpr std::string_view kSysObjectId = "1.3.6.1.4.1.99999.1.1";
inline constexpr std::string_view kScalarRoot = "1.3.6.1.4.1.99999.2";
inline constexpr std::string_view kIfEntry = "1.3.6.1.2.1.2.2.1";
inline constexpr std::size_t kCounters = 10;
inline constexpr std::size_t kGauges = 10;
inline constexpr std::size_t kInterfaces = 24;

struct ResponderOptions {
  // 0 picks a free port.
  std::uint16_t port = 0;
  std::string community = "public";
  // The SNMPv3 user every device knows; none: v3 requests get unknownUserName reports.
  std::optional<snmp::UsmUser> v3_user;
  // Share of the devices (0..1) that never answer; chosen by a hash of the address, so the
  // same devices stay silent across runs.
  double silent_share = 0.0;
  // Serving coroutines on the one socket (run the io_context with as many threads).
  unsigned serve_loops = 1;
};

using Clock = std::chrono::steady_clock;

class Responder {
 public:
  // Binds the socket; throws corvantis::Error when it cannot.
  Responder(boost::asio::io_context& io, ResponderOptions options);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  std::uint16_t port() const noexcept;
  // Closes the socket; the serving coroutines end.
  void stop();

  void set_silent_share(double share) noexcept;
  bool is_silent(boost::asio::ip::address_v4 device) const noexcept;

  // The metric-poll arrivals of one device, oldest first.
  std::vector<Clock::time_point> poll_arrivals(boost::asio::ip::address_v4 device) const;
  // Every device that received at least one metric poll, with its arrivals.
  std::unordered_map<std::uint32_t, std::vector<Clock::time_point>> all_poll_arrivals() const;
  // Datagrams answered, and datagrams dropped (silent devices, undecodable, v1, SET).
  std::uint64_t answered() const noexcept;
  std::uint64_t dropped() const noexcept;

  // The engine ID of a device's SNMPv3 engine.
  static std::string engine_id(boost::asio::ip::address_v4 device);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvantis::sim
