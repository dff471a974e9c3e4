// The parts of the WHATWG URL Standard the system needs. `NonSpecialUrl`: connection addresses
// (an absolute URL with a non-special scheme and an authority, the user name, password, port
// and path setters, and serialisation). `WebUrl`: operator-given web addresses (webhook
// targets), parsed as a browser parses them, so "127.1", "2130706433" and "0x7f.1" are the
// host 127.0.0.1 and international names become their ASCII form. Relative references are
// never accepted (there is no base). Pure functions, safe from any thread.
#pragma once

#include <array>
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

// A host of a special-scheme URL as the standard parses it.
struct WebHost {
  enum class Kind : std::uint8_t { Domain, Ipv4, Ipv6 };
  Kind kind = Kind::Domain;
  // Domain: the ASCII (punycode) name, lower case. Ipv4: dotted decimal. Ipv6: the standard's
  // compressed form inside brackets.
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

class WebUrl {
 public:
  // Parses an absolute URL. Special schemes (http, https, ws, wss, ftp) get the standard's
  // host parsing; file and non-special schemes are parsed as far as telling a valid URL from an
  // invalid one needs. Error texts: "empty host", "invalid international domain name",
  // "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
  // character", "relative URL without a base".
  static std::expected<WebUrl, std::string> parse(std::string_view input);

  // Lower case, without the colon.
  const std::string& scheme() const noexcept { return scheme_; }
  bool is_special() const noexcept { return special_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  // Absent for URLs without an authority (and for file URLs with an empty host).
  const std::optional<WebHost>& host() const noexcept { return host_; }
  // The explicit port; absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The explicit port, else the scheme's default (80 for http, 443 for https, ...).
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // The serialised URL without its fragment (what an HTTP client is given), for a URL with a
  // host; the host in its parsed form, so any client connects to the host judged here.
  std::string serialize() const;

 private:
  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::optional<WebHost> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
};

}  // namespace corvantis::bootstrap
