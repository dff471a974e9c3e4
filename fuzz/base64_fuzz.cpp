// The strict base64 decoder (attachments, stored secrets) and the percent decoders of URLs and
// form data. Strictness means one spelling per byte string: whatever decodes encodes back to
// the very text, and whatever is encoded decodes back to the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.hpp"
#include "core/percent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = corvantis::base64::decode(text)) {
    if (corvantis::base64::encode(*bytes) != text) std::abort();
  } else if (bytes.error().empty()) {
    std::abort();
  }
  const auto encoded = corvantis::base64::encode(text);
  auto back = corvantis::base64::decode(encoded);
  if (!back || *back != text) std::abort();

  const auto decoded = corvantis::text::percent_decode(text);
  if (decoded.size() > text.size()) std::abort();
  const auto form = corvantis::text::form_percent_decode(text);
  if (form.size() > text.size()) std::abort();
  return 0;
}
