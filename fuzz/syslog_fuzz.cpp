// Feeds arbitrary datagrams to the syslog decoder: it must never fail, and what it returns must
// be valid UTF-8 however broken the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/text.hpp"
#include "ingest/syslog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address_v4("192.0.2.1"), 514);
  const auto m = corvantis::ingest::decode_syslog_datagram(bytes, from);
  if (!corvantis::text::is_valid_utf8(m.hostname) || !corvantis::text::is_valid_utf8(m.message)) std::abort();
  if (m.severity > 7 || m.facility > 23) std::abort();
  if (m.message.size() > size * 3 || m.hostname.size() > size * 3) std::abort();
  return 0;
}
