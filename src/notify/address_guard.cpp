#include "notify/address_guard.hpp"

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace corvantis::notify {

namespace {

namespace asio = boost::asio;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

struct V4Range {
  std::uint32_t base;
  unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<V4Range, 10> kForbiddenV4{{
    {v4(0, 0, 0, 0), 8},       // this network
    {v4(10, 0, 0, 0), 8},      // private
    {v4(100, 64, 0, 0), 10},   // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},     // loopback
    {v4(169, 254, 0, 0), 16},  // link-local, cloud metadata
    {v4(172, 16, 0, 0), 12},   // private
    {v4(192, 168, 0, 0), 16},  // private
    {v4(198, 18, 0, 0), 15},   // benchmarking
    {v4(224, 0, 0, 0), 4},     // multicast
    {v4(240, 0, 0, 0), 4},     // reserved, broadcast
}};

bool forbidden_v4(std::uint32_t a) noexcept {
  for (const auto& r : kForbiddenV4) {
    const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == r.base) return true;
  }
  return false;
}

std::uint32_t v4_at(const address_v6::bytes_type& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool forbidden_v6(const address_v6& a) noexcept {
  const auto b = a.to_bytes();
  bool first96_zero = true;
  for (std::size_t i = 0; i < 12; ++i) first96_zero = first96_zero && b[i] == 0;
  bool first80_zero = true;
  for (std::size_t i = 0; i < 10; ++i) first80_zero = first80_zero && b[i] == 0;
  // ::, ::1 and IPv4-compatible ::a.b.c.d (the former two are 0.0.0.0 and 0.0.0.1 of 0/8).
  if (first96_zero) return forbidden_v4(v4_at(b, 12));
  // IPv4-mapped ::ffff:a.b.c.d.
  if (first80_zero && b[10] == 0xFF && b[11] == 0xFF) return forbidden_v4(v4_at(b, 12));
  // NAT64 64:ff9b::a.b.c.d.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
    bool zero = true;
    for (std::size_t i = 4; i < 12; ++i) zero = zero && b[i] == 0;
    if (zero) return forbidden_v4(v4_at(b, 12));
  }
  // 6to4 2002:aabb:ccdd::/48.
  if (b[0] == 0x20 && b[1] == 0x02) return forbidden_v4(v4_at(b, 2));
  if ((b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;     // fe80::/10 link-local
  if (b[0] == 0xFF) return true;                              // ff00::/8 multicast
  return false;
}

IpAddress address_of(const bootstrap::WebHost& host) {
  if (host.kind == bootstrap::WebHost::Kind::Ipv4) return address_v4(host.ipv4);
  address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xFF);
  }
  return address_v6(bytes);
}

bool is_localhost_name(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() != 9) return false;
  constexpr std::string_view kLocalhost = "localhost";
  for (std::size_t i = 0; i < 9; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

}  // namespace

bool is_forbidden_address(const IpAddress& address) noexcept {
  if (address.is_v4()) return forbidden_v4(address.to_v4().to_uint());
  return forbidden_v6(address.to_v6());
}

std::expected<void, std::string> validate_webhook_target(std::string_view target) {
  auto url = bootstrap::WebUrl::parse(target);
  if (!url) return std::unexpected("webhook target must be a valid URL: " + url.error());
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected("webhook target must use http or https, not '" + url->scheme() + "'");
  if (!url->host()) return std::unexpected("webhook target must have a host");
  const auto& host = *url->host();
  if (host.kind == bootstrap::WebHost::Kind::Domain) {
    if (is_localhost_name(host.text)) return std::unexpected("webhook target must not point at localhost");
    return {};
  }
  const IpAddress address = address_of(host);
  if (is_forbidden_address(address))
    return std::unexpected("webhook target must not point at a private, loopback, or link-local address (" +
                           address.to_string() + ")");
  return {};
}

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port) -> asio::awaitable<std::vector<IpAddress>> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    std::vector<IpAddress> out;
    std::optional<Error> failure;
    try {
      auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
      for (const auto& entry : results) out.push_back(entry.endpoint().address());
    } catch (const boost::system::system_error& e) {
      failure = Error("failed to resolve webhook host: " + e.code().message());
    }
    if (failure) throw *failure;
    co_return out;
  };
}

asio::awaitable<CheckedTarget> check_webhook_target(std::string_view target, const Resolver& resolve) {
  auto url = bootstrap::WebUrl::parse(target);
  if (!url) throw Error("webhook target is not a valid URL");
  if (url->scheme() != "http" && url->scheme() != "https") throw Error("webhook target must use http or https");
  if (!url->username().empty() || !url->password().empty())
    throw Error("webhook target must not contain URL credentials");
  if (!url->host()) throw Error("webhook target must contain a host");
  const auto& host = *url->host();
  const std::uint16_t port = *url->port_or_default();

  std::vector<IpAddress> addresses;
  if (host.kind == bootstrap::WebHost::Kind::Domain) {
    addresses = co_await resolve(host.text, port);
    if (addresses.empty()) throw Error("webhook target did not resolve");
  } else {
    addresses.push_back(address_of(host));
  }
  for (const auto& a : addresses) {
    // An IPv4-mapped answer is connected to as the IPv4 address it carries.
    IpAddress chosen = a;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      chosen = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (!is_forbidden_address(chosen)) co_return CheckedTarget{url->serialize(), chosen, port};
  }
  throw Error("webhook target resolves only to internal, loopback, link-local, or metadata addresses");
}

}  // namespace corvantis::notify
