// Test helper: a secret box key of 32 equal bytes, so a test can seal with one key and try to
// open with another. Only test binaries include this header.
#pragma once

#include <array>
#include <memory>

#include "core/secret.hpp"

namespace corvantis::secret::testing {

inline CipherHandle key(unsigned char fill) {
  std::array<unsigned char, 32> k{};
  k.fill(fill);
  return std::make_shared<const Cipher>(k);
}

}  // namespace corvantis::secret::testing
