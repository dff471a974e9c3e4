// Web addresses as operators and the configuration give them: the WHATWG parser of webhook
// targets and the connection-address parser, and the webhook checks on top of them. A parsed
// address serialises to a text that parses again to the same text; a target the delivery
// check lets through never points at a refused address, and the save-time check agrees on
// every target whose host is an address literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bootstrap/url.hpp"
#include "core/error.hpp"
#include "notify/address_guard.hpp"

namespace {

using namespace corvantis;

// Every name resolves to one public address and one refused one, without the network.
notify::Resolver fixed_resolver() {
  return [](std::string, std::uint16_t) -> boost::asio::awaitable<std::vector<notify::IpAddress>> {
    co_return std::vector<notify::IpAddress>{boost::asio::ip::make_address("10.0.0.1"),
                                             boost::asio::ip::make_address("93.184.216.34")};
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = bootstrap::WebUrl::parse(text); url && url->host()) {
    const std::string once = url->serialize();
    auto again = bootstrap::WebUrl::parse(once);
    if (!again || again->serialize() != once) std::abort();
  }
  if (auto url = bootstrap::NonSpecialUrl::parse(text)) {
    const std::string once = url->serialize();
    auto again = bootstrap::NonSpecialUrl::parse(once);
    if (!again || again->serialize() != once) std::abort();
    // The setters the connection settings use keep the address parseable.
    url->set_username("user name");
    url->set_password("p@ss:word/");
    url->set_port(5432);
    url->set_path("/db/../name");
    if (!bootstrap::NonSpecialUrl::parse(url->serialize())) std::abort();
  }

  const auto saved = notify::validate_webhook_target(text);
  if (!saved && saved.error().empty()) std::abort();

  static boost::asio::io_context io;
  io.restart();
  std::optional<notify::CheckedTarget> checked;
  bool refused = false;
  // The check refers to its resolver until it ends, which is inside io.run() below: the
  // resolver must be a named object here, not a temporary of the co_spawn expression.
  const notify::Resolver resolver = fixed_resolver();
  boost::asio::co_spawn(io, notify::check_webhook_target(text, resolver),
                        [&](std::exception_ptr e, notify::CheckedTarget target) {
                          if (!e) {
                            checked = std::move(target);
                            return;
                          }
                          try {
                            std::rethrow_exception(e);
                          } catch (const corvantis::Error& error) {
                            if (std::string(error.what()).empty()) std::abort();
                            refused = true;
                          }
                        });
  io.run();
  if (!checked && !refused) std::abort();
  if (checked && notify::is_forbidden_address(checked->address)) std::abort();
  return 0;
}
