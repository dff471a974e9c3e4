/*
 * Judges webhook targets by the address they lead to. Both checks parse the target with
 * bootstrap::WebUrl, turn an IP literal into an address and ask is_forbidden_address about it.
 * They part ways on names: the save-time check accepts them unresolved, while the delivery check
 * hands them to the given Resolver and walks the answers. The first returns its refusal as a
 * string, the second throws Error.
 */
#include "notify/address_guard.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "http/address_class.hpp"

namespace corvantis::notify {

namespace {

namespace asio = boost::asio;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// The parsed host holds IPv6 as eight 16-bit groups, while address_v6 takes bytes in network
// order, so the high byte goes first: group 0x2001 becomes 0x20, 0x01.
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
  // The exact length keeps the index below inside kLocalhost. It also means that "foo.localhost",
  // with 13 characters, is not matched.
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
  return http::classify_address(address) != http::AddressClass::Public;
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
      // The handler only records the message; the throw follows once the handler has ended.
      // Callers thus see corvantis::Error rather than Boost's exception type.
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
  // Dereferenced without a test because only http and https get this far, and both have a default
  // port (80 and 443).
  const std::uint16_t port = *url->port_or_default();

  std::vector<IpAddress> addresses;
  if (host.kind == bootstrap::WebHost::Kind::Domain) {
    addresses = co_await resolve(host.text, port);
    // Without this test an empty answer would fall through the loop and be reported as resolving
    // only to internal addresses.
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
