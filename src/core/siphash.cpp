/*
 * Keeps four 64-bit words of state, seeded from the key, and mixes input into them in blocks of
 * eight bytes. write gathers bytes until a block is full and hands it to compress, which runs the
 * mixing rounds; the integer writers turn their value into bytes and go through write too. finish
 * pads and mixes a copy, so the hasher itself stays open for more input.
 */
#include "core/siphash.hpp"

#include <openssl/rand.h>

#include "core/error.hpp"

namespace corvantis {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

SipHasher::SipHasher(const SipKey& key, int c_rounds, int d_rounds) noexcept
    : v0_(key[0] ^ 0x736f6d6570736575ULL),
      v1_(key[1] ^ 0x646f72616e646f6dULL),
      v2_(key[0] ^ 0x6c7967656e657261ULL),
      v3_(key[1] ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::round() noexcept {
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
}

void SipHasher::compress(std::uint64_t m) noexcept {
  v3_ ^= m;
  for (int r = 0; r < c_rounds_; ++r) round();
  v0_ ^= m;
}

void SipHasher::write(std::string_view bytes) noexcept {
  length_ += bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Tops up a block left partial by an earlier write. With tail_len_ at 5 and 10 new bytes, three
  // complete the block and the other seven fall to the last loop as the new tail.
  while (n > 0 && tail_len_ != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) compress(load_le(p));
  for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
}

namespace {
template <class I>
std::string_view le_bytes(I v, char (&buf)[8]) noexcept {
  // Shifting the value, not copying its memory, gives the same bytes on any host. The view points
  // into buf, which must outlive it.
  for (std::size_t i = 0; i < sizeof(I); ++i) {
    buf[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
  }
  return std::string_view(buf, sizeof(I));
}
}  // namespace

void SipHasher::write_u8(std::uint8_t v) noexcept {
  char b[8];
  write(le_bytes(v, b));
}
void SipHasher::write_u16(std::uint16_t v) noexcept {
  char b[8];
  write(le_bytes(v, b));
}
void SipHasher::write_u32(std::uint32_t v) noexcept {
  char b[8];
  write(le_bytes(v, b));
}
void SipHasher::write_u64(std::uint64_t v) noexcept {
  char b[8];
  write(le_bytes(v, b));
}

std::uint64_t SipHasher::finish() const noexcept {
  SipHasher s = *this;
  // At most seven tail bytes are pending, so the top byte is free for the length modulo 256: after
  // 15 bytes it holds 0x0f.
  s.compress(((length_ & 0xff) << 56) | tail_);
  s.v2_ ^= 0xff;
  for (int r = 0; r < d_rounds_; ++r) s.round();
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

namespace detail {
std::uint64_t siphash(int c_rounds, int d_rounds, const SipKey& key, std::string_view data) noexcept {
  SipHasher h(key, c_rounds, d_rounds);
  h.write(data);
  return h.finish();
}
}  // namespace detail

std::uint64_t siphash13(const SipKey& key, std::string_view data) noexcept {
  SipHasher h(key);
  h.write(data);
  return h.finish();
}

const SipKey& process_sip_key() {
  static const SipKey key = [] {
    SipKey k{};
    // A throw leaves the static uninitialised, so the next call draws again.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof(k)) != 1) {
      throw Error("drawing a hash key: the random source failed");
    }
    return k;
  }();
  return key;
}

}  // namespace corvantis
