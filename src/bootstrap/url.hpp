// The part of the WHATWG URL Standard the connection addresses need: parsing an absolute URL
// with a non-special scheme and an authority, the user name, password, port and path setters,
// and serialisation. Special schemes (http, file, ...) and relative references are not
// handled: they never occur in database addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::bootstrap {

class NonSpecialUrl {
 public:
  // Parses "scheme://authority[path][?query][#fragment]". The error text names the reason
  // ("empty host", "invalid port number", "invalid IPv6 address", "invalid domain character",
  // "relative URL without a base").
  static std::expected<NonSpecialUrl, std::string> parse(std::string_view input);

  // Setters as the standard's; false when the URL cannot have credentials or a port (its
  // host is empty), in which case nothing changes.
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  bool set_port(std::uint16_t port);
  // The pathname setter: percent-encodes and resolves "." and ".." segments.
  void set_path(std::string_view value);

  std::string serialize() const;

  const std::string& host() const noexcept { return host_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The serialised path: "/" before each segment, empty without segments.
  std::string pathname() const;

 private:
  bool can_have_credentials() const noexcept { return !host_.empty(); }
  void parse_path(std::string_view input);

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace corvantis::bootstrap
