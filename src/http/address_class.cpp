/*
 * Sorts an IP address into a class by comparing its leading bits with fixed ranges. IPv4 addresses
 * go through one table. IPv6 addresses are read as bytes: forms that carry an IPv4 address are
 * unwrapped and sent through that same table, the others are judged by their first two bytes.
 * Whatever matches nothing is Public, so a range not listed here counts as Public.
 */
#include "http/address_class.hpp"

#include <array>
#include <cstdint>

namespace corvantis::http {

namespace {

using boost::asio::ip::address_v6;

// The bits of base beyond the prefix must be zero, or the masked comparison can never match.
struct V4Range {
  std::uint32_t base;
  unsigned prefix;
  AddressClass kind;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The ranges do not overlap, so their order does not affect the result.
constexpr std::array<V4Range, 10> kV4Ranges{{
    {v4(0, 0, 0, 0), 8, AddressClass::ThisNetwork},
    {v4(10, 0, 0, 0), 8, AddressClass::Private},
    {v4(100, 64, 0, 0), 10, AddressClass::SharedNat},
    {v4(127, 0, 0, 0), 8, AddressClass::Loopback},
    {v4(169, 254, 0, 0), 16, AddressClass::LinkLocal},
    {v4(172, 16, 0, 0), 12, AddressClass::Private},
    {v4(192, 168, 0, 0), 16, AddressClass::Private},
    {v4(198, 18, 0, 0), 15, AddressClass::Benchmarking},
    {v4(224, 0, 0, 0), 4, AddressClass::Multicast},
    {v4(240, 0, 0, 0), 4, AddressClass::Reserved},
}};

AddressClass classify_v4(std::uint32_t a) noexcept {
  for (const auto& r : kV4Ranges) {
    const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == r.base) return r.kind;
  }
  return AddressClass::Public;
}

std::uint32_t v4_at(const address_v6::bytes_type& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool zero_bytes(const address_v6::bytes_type& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

AddressClass classify_v6(const address_v6& a) noexcept {
  const auto b = a.to_bytes();
  if (zero_bytes(b, 0, 12)) {
    const std::uint32_t last = v4_at(b, 12);
    if (last == 1) return AddressClass::Loopback;  // ::1
    // :: and IPv4-compatible ::a.b.c.d (:: itself is 0.0.0.0 of this network).
    return classify_v4(last);
  }
  // IPv4-mapped ::ffff:a.b.c.d.
  if (zero_bytes(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return classify_v4(v4_at(b, 12));
  // NAT64 64:ff9b::a.b.c.d.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero_bytes(b, 4, 12))
    return classify_v4(v4_at(b, 12));
  // 6to4 2002:aabb:ccdd::/48.
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(v4_at(b, 2));
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::Private;                 // fc00::/7 unique local
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;  // fe80::/10
  if (b[0] == 0xFF) return AddressClass::Multicast;                        // ff00::/8
  return AddressClass::Public;
}

}  // namespace

AddressClass classify_address(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return classify_v4(address.to_v4().to_uint());
  return classify_v6(address.to_v6());
}

bool is_unprobeable_address(const boost::asio::ip::address& address) noexcept {
  switch (classify_address(address)) {
    case AddressClass::ThisNetwork:
    case AddressClass::LinkLocal:
    case AddressClass::Multicast:
    case AddressClass::Reserved: return true;
    // A class added to the enum later lands here and counts as probeable until it is listed above.
    default: return false;
  }
}

}  // namespace corvantis::http
