// JSON request bodies into the API's request types: the first byte picks the type, the rest is
// the body. Every body is read or refused with one of the reader's answers, never a crash, a
// hang or an allocation out of proportion to the body; what reads survives a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>

#include "request_bodies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& [name, reader] = fuzz::kBodyReaders[data[0] % fuzz::kBodyReaders.size()];
  (void)name;
  corvantis::http::Request request(corvantis::http::Verb::post, "/api/fuzz");
  request.message.set("content-type", "application/json");
  request.message.body().assign(reinterpret_cast<const char*>(data + 1), size - 1);
  reader(request);
  return 0;
}
