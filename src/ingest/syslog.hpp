// Syslog datagrams decoded into the few things ingest needs: priority (severity, facility),
// the host name the sender claims and the free text. Headers in RFC 5424 form, RFC 3164 form
// or none are recognised; whatever cannot be read falls back to a simpler form, so decoding
// never fails and never rejects a datagram. Pure functions; safe from any thread.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvantis::ingest {

struct SyslogMessage {
  std::string hostname;  // empty when no header carries one
  std::string message;   // the free text after the header (everything in the raw form)
  boost::asio::ip::udp::endpoint source;
  std::uint8_t severity = 5;  // 0 emergency .. 7 debug; 5 without a valid priority
  std::uint8_t facility = 1;  // 0 .. 23; 1 without a valid priority
  friend bool operator==(const SyslogMessage&, const SyslogMessage&) = default;
};

// Never fails. The texts are valid UTF-8: each ill-formed sequence becomes U+FFFD. Nothing is
// trimmed, a trailing newline stays part of the message.
SyslogMessage decode_syslog_datagram(std::string_view bytes, const boost::asio::ip::udp::endpoint& source);

}  // namespace corvantis::ingest
