// Feeds arbitrary response bodies to every CQL decoder the client runs on what a server sends:
// the header, the flag prefix, results of every kind, prepared results and errors. Anything
// may be refused with corvantis::Error; nothing may read out of bounds or crash.
#include <cstddef>
#include <cstdint>

#include "cql/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::cql;
  const std::span<const std::uint8_t> in(data, size);
  if (size >= kHeaderSize) {
    try {
      (void)decode_header(std::span<const std::uint8_t, kHeaderSize>(data, kHeaderSize));
    } catch (const corvantis::Error&) {
    }
  }
  try {
    Reader r(in);
    (void)skip_response_prefix(size > 0 ? data[0] : 0, r);
    (void)decode_result(r.rest());
  } catch (const corvantis::Error&) {
  }
  try {
    (void)decode_result(in);
  } catch (const corvantis::Error&) {
  }
  try {
    (void)decode_prepared(in);
  } catch (const corvantis::Error&) {
  }
  try {
    (void)decode_error(in);
  } catch (const corvantis::Error&) {
  }
  return 0;
}
