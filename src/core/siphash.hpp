// SipHash: a keyed 64-bit hash. SipHash-1-3 serves hash tables whose keys come from outside
// (client addresses, user names), so nobody can pick keys that all land in one bucket, and
// stable fingerprints fed piece by piece under a fixed key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvantis {

using SipKey = std::array<std::uint64_t, 2>;

// SipHash fed piece by piece: the result is that of hashing the concatenated bytes at once.
// Integers are written little-endian in their own width.
class SipHasher {
 public:
  explicit SipHasher(const SipKey& key = {0, 0}, int c_rounds = 1, int d_rounds = 3) noexcept;

  void write(std::string_view bytes) noexcept;
  void write_u8(std::uint8_t v) noexcept;
  void write_u16(std::uint16_t v) noexcept;
  void write_u32(std::uint32_t v) noexcept;
  void write_u64(std::uint64_t v) noexcept;
  // The hash of everything written so far; writing may go on afterwards.
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept;
  void round() noexcept;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // bytes not yet making a whole block, little-endian
  std::size_t tail_len_ = 0;  // 0..7
  std::uint64_t length_ = 0;
  int c_rounds_;
  int d_rounds_;
};

std::uint64_t siphash13(const SipKey& key, std::string_view data) noexcept;

namespace detail {
// Any round counts; the published SipHash-2-4 vectors check the construction through it.
std::uint64_t siphash(int c_rounds, int d_rounds, const SipKey& key, std::string_view data) noexcept;
}

// A key drawn once per process from the operating system's random source.
const SipKey& process_sip_key();

}  // namespace corvantis
