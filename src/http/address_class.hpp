// What kind of network address an outgoing connection would reach: the one classification that
// every guard of outgoing connections shares (webhook targets refuse every class but Public;
// service checks refuse only the addresses no device can have), so the two can never disagree
// on where a range begins or how an IPv6 form that carries an IPv4 address is judged.
//
// Pure functions, safe from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace corvantis::http {

enum class AddressClass {
  Public,
  ThisNetwork,   // 0.0.0.0/8, the IPv6 unspecified address ::
  Loopback,      // 127.0.0.0/8, ::1
  Private,       // 10/8, 172.16/12, 192.168/16, fc00::/7 (unique local)
  SharedNat,     // 100.64.0.0/10, carrier-grade NAT
  LinkLocal,     // 169.254.0.0/16 (cloud metadata lives there), fe80::/10
  Benchmarking,  // 198.18.0.0/15
  Multicast,     // 224.0.0.0/4, ff00::/8
  Reserved,      // 240.0.0.0/4, the limited broadcast 255.255.255.255 included
};

// The class of an address. An IPv6 form that carries an IPv4 address (mapped ::ffff:a.b.c.d,
// compatible ::a.b.c.d, NAT64 64:ff9b::a.b.c.d, 6to4 2002:aabb:ccdd::/48) has the class of
// that IPv4 address; :: is ThisNetwork and ::1 Loopback.
AddressClass classify_address(const boost::asio::ip::address& address) noexcept;

// An address no device can have, which nothing may probe: this network (unspecified),
// link-local, multicast, reserved and broadcast. Private ranges and loopback are not among them.
bool is_unprobeable_address(const boost::asio::ip::address& address) noexcept;

}  // namespace corvantis::http
