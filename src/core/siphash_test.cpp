#include "core/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis {
namespace siphash_test {

// Key 00 01 .. 0f, message 00 01 .. (n-1): the reference vectors of the SipHash authors
// (SipHash-2-4); 1-3 differs only in its round counts.
TEST(SipHash, ReferenceVectorsOfTheConstruction) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const struct {
    std::size_t length;
    std::uint64_t expected;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
               {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
               {63, 0x958a324ceb064572ULL}};
  for (const auto& c : cases) {
    std::string message;
    for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ(detail::siphash(2, 4, key, message), c.expected) << "length " << c.length;
    // Fed a byte at a time, a block boundary falls inside every write.
    SipHasher streamed(key, 2, 4);
    for (char ch : message) streamed.write(std::string_view(&ch, 1));
    EXPECT_EQ(streamed.finish(), c.expected) << "streamed, length " << c.length;
  }
}

TEST(SipHash, OneThreeDependsOnKeyAndEveryByte) {
  const SipKey a{1, 2};
  const SipKey b{1, 3};
  EXPECT_EQ(siphash13(a, "10.0.0.1"), siphash13(a, "10.0.0.1"));
  EXPECT_NE(siphash13(a, "10.0.0.1"), siphash13(b, "10.0.0.1"));
  EXPECT_NE(siphash13(a, "10.0.0.1"), siphash13(a, "10.0.0.2"));
  EXPECT_NE(siphash13(a, std::string_view("\0", 1)), siphash13(a, ""));
  EXPECT_NE(siphash13(a, "x"), detail::siphash(2, 4, a, "x"));
}

}  // namespace siphash_test
}  // namespace corvantis
