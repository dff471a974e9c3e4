// Feeds arbitrary datagrams to every SNMP decoder: community messages, v3 frames and whole
// v3 messages through authentication and decryption with a fixed user's keys, and the
// notification receiver's whole path (Reports, Responses, conversion of what it accepts).
#include <cstddef>
#include <cstdint>

#include "snmp/pdu.hpp"
#include "snmp/receiver.hpp"
#include "snmp/trap.hpp"
#include "snmp/usm.hpp"

namespace {
using namespace corvantis::snmp;

std::shared_ptr<const UserKeys> fuzz_keys(std::string_view engine_id) {
  static UsmKeyCache cache;
  static const UsmUser user{"fuzz", corvantis::SnmpV3AuthCreds{corvantis::SnmpAuthProtocol::Sha1, "authpass123"},
                            corvantis::SnmpV3PrivCreds{corvantis::SnmpPrivProtocol::Aes128, "privpass123"}};
  return cache.keys(user, engine_id.substr(0, 32));
}
// A receiver made afresh for each input, sharing one key cache: its engine time is then 0 at
// every input, so an authenticated inform captured from a real sender (boots 1, time within the
// window) reaches the accepted-inform path however long the campaign has run, and each input
// takes the same path every time. The engine ID is net-snmp's text form of "fuzz" (what
// snmptrapd's `engineID fuzz` gives), the literal split so that "\x04" does not swallow the "f".
ReceiverCore receiver() {
  static const auto keys = std::make_shared<UsmKeyCache>();
  static const std::vector<UsmUser> users{
      UsmUser{"fuzz", corvantis::SnmpV3AuthCreds{corvantis::SnmpAuthProtocol::Sha1, "authpass123"},
              corvantis::SnmpV3PrivCreds{corvantis::SnmpPrivProtocol::Aes128, "privpass123"}},
      UsmUser{"plain", std::nullopt, std::nullopt}};
  return ReceiverCore(std::make_shared<const EngineIdentity>(std::string("\x80\x00\x1f\x88\x04" "fuzz", 9), 1), users, keys);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  try {
    (void)decode_community_message(in);
  } catch (const BerError&) {
  }
  try {
    (void)decode_v3_frame(in);
  } catch (const BerError&) {
  }
  (void)decode_v3_message(in, [](std::string_view user, std::string_view engine_id) {
    return user == "fuzz" ? fuzz_keys(engine_id) : nullptr;
  });
  {
    const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address_v4("192.0.2.1"), 162);
    const ReceiverCore core = receiver();
    auto outcome = core.handle(in, from);
    if (outcome.notification) (void)convert_received_trap(*outcome.notification);
  }
  try {
    BerReader r(in);
    while (!r.at_end()) (void)decode_value(r.read());
  } catch (const BerError&) {
  }
  return 0;
}
