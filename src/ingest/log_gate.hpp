// The trap listener's per-sender limit on its receive-error line: without it a flood of
// malformed datagrams, from any source and before any allow-list, writes one log line per
// datagram. One listener task owns its gate.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "core/log_gate.hpp"

namespace corvantis::ingest {

using SenderLogGate = LogGate<boost::asio::ip::address>;

}  // namespace corvantis::ingest
