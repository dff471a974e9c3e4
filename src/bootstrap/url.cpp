#include "bootstrap/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <idn2.h>

#include "core/percent.hpp"

namespace corvantis::bootstrap {

namespace {

// ---- Percent-encode sets, byte-wise (every byte of a multi-byte UTF-8 sequence is > 0x7E) --

bool in_c0_set(unsigned char c) noexcept { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) noexcept {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) noexcept {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) noexcept {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) noexcept {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class Set>
void percent_encode(std::string& out, std::string_view in, Set in_set) {
  for (unsigned char c : in) {
    if (in_set(c)) {
      text::append_percent_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool is_tab_or_newline(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

std::string remove_tab_and_newline(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (!is_tab_or_newline(c)) out += c;
  return out;
}

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_special_scheme(std::string_view s) noexcept {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

bool forbidden_host_code_point(char c) noexcept {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The standard's IPv6 parser.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && text::hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::unexpected("invalid IPv6 address");
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::unexpected("invalid IPv6 address");
    std::string out = "[";
    out += serialize_ipv6(*v6);
    out += ']';
    return out;
  }
  for (char c : in)
    if (forbidden_host_code_point(c)) return std::unexpected("invalid domain character");
  std::string out;
  percent_encode(out, in, in_c0_set);
  return out;
}

bool is_single_dot(std::string_view s) noexcept {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
bool is_double_dot(std::string_view s) noexcept {
  // "..", ".%2e", "%2e." and "%2e%2e", any case.
  if (s == "..") return true;
  if (s.size() == 4) return is_single_dot(s.substr(0, 1)) ? is_single_dot(s.substr(1)) : (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
  return false;
}

// Where the port of an authority starts: its first colon outside an IPv6 literal's brackets.
std::size_t port_colon(std::string_view authority) {
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    const char c = authority[k];
    if (c == ':' && !in_brackets) return k;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  return std::string_view::npos;
}

}  // namespace

std::expected<NonSpecialUrl, std::string> NonSpecialUrl::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  const std::string input = remove_tab_and_newline(raw);
  std::string_view s = input;

  NonSpecialUrl url;
  if (s.empty() || !is_alpha(s.front())) return std::unexpected("relative URL without a base");
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' ||
                          s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return std::unexpected("relative URL without a base");
  for (char c : s.substr(0, i)) url.scheme_ += lower(c);
  if (is_special_scheme(url.scheme_)) return std::unexpected("unsupported scheme");
  s.remove_prefix(i + 1);
  if (!s.starts_with("//")) return std::unexpected("relative URL without a base");
  s.remove_prefix(2);

  // Authority: up to the first "/", "?" or "#"; the last "@" ends the user information.
  const auto auth_end = std::min(s.find_first_of("/?#"), s.size());
  std::string_view authority = s.substr(0, auth_end);
  std::string_view rest = s.substr(auth_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected("empty host");
    const auto colon = userinfo.find(':');
    percent_encode(url.username_, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos)
      percent_encode(url.password_, userinfo.substr(colon + 1), in_userinfo_set);
  }

  // Host, then an optional port after a colon outside brackets.
  const std::size_t colon = port_colon(authority);
  const std::string_view host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return std::unexpected("empty host");
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host_ = std::move(*host);
  if (colon != std::string_view::npos) {
    const auto digits = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected("invalid port number");
    }
    if (!digits.empty()) url.port_ = static_cast<std::uint16_t>(port);
  }

  // Path, query and fragment.
  const auto q = rest.find('?');
  const auto h = rest.find('#');
  const auto path_end = std::min({q, h, rest.size()});
  if (path_end > 0) url.parse_path(rest.substr(0, path_end));
  if (q != std::string_view::npos && (h == std::string_view::npos || q < h)) {
    url.query_.emplace();
    percent_encode(*url.query_, rest.substr(q + 1, (h == std::string_view::npos ? rest.size() : h) - q - 1),
                   in_query_set);
  }
  if (h != std::string_view::npos) {
    url.fragment_.emplace();
    percent_encode(*url.fragment_, rest.substr(h + 1), in_fragment_set);
  }
  return url;
}

// The path start and path states over `input`. The parser hands over only the text before
// any "?" or "#"; the pathname setter hands over everything, so there those two are path
// characters and get percent-encoded.
void NonSpecialUrl::parse_path(std::string_view input) {
  // The path start state: a leading "/" is consumed; anything else starts the first segment.
  if (!input.empty() && input.front() == '/') input.remove_prefix(1);
  std::string buffer;
  for (std::size_t k = 0; k <= input.size(); ++k) {
    const bool end = k == input.size();
    if (end || input[k] == '/') {
      if (is_double_dot(buffer)) {
        if (!path_.empty()) path_.pop_back();
        if (end) path_.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) path_.emplace_back();
      } else {
        path_.push_back(std::move(buffer));
      }
      buffer.clear();
    } else {
      percent_encode(buffer, input.substr(k, 1), in_path_set);
    }
  }
}

bool NonSpecialUrl::set_username(std::string_view value) {
  if (!can_have_credentials()) return false;
  username_.clear();
  percent_encode(username_, value, in_userinfo_set);
  return true;
}

bool NonSpecialUrl::set_password(std::string_view value) {
  if (!can_have_credentials()) return false;
  password_.clear();
  percent_encode(password_, value, in_userinfo_set);
  return true;
}

bool NonSpecialUrl::set_port(std::uint16_t port) {
  if (!can_have_credentials()) return false;
  port_ = port;
  return true;
}

void NonSpecialUrl::set_path(std::string_view value) {
  path_.clear();
  const std::string cleaned = remove_tab_and_newline(value);
  if (cleaned.empty()) return;
  parse_path(cleaned);
}

std::string NonSpecialUrl::pathname() const {
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string NonSpecialUrl::serialize() const {
  std::string out = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) {
      out += ':';
      out += password_;
    }
    out += '@';
  }
  out += host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  out += pathname();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// ---- WebUrl ---------------------------------------------------------------------------------

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool in_special_query_set(unsigned char c) noexcept { return in_query_set(c) || c == '\''; }

// The standard's IPv4 number parser: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d = -1;
    if (radix == 16)
      d = text::hex_digit_value(c);
    else if (c >= '0' && c <= '9')
      d = c - '0';
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Anything this large is refused below; stop before the arithmetic wraps.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      break;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string dotted(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

bool forbidden_domain_code_point(unsigned char c) noexcept {
  return forbidden_host_code_point(static_cast<char>(c)) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Domain to ASCII (UTS #46, non-transitional, no hyphen or length checks). Pure ASCII names
// are only lower-cased unless a label claims to be punycode, which must then decode.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  bool punycode = false;
  for (auto label : split_dots(lowered))
    if (label.starts_with("xn--")) punycode = true;
  if (ascii && !punycode) return lowered;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    if (out) idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  for (auto& c : result) c = lower(c);
  return result;
}

std::expected<WebHost, std::string> parse_special_host(std::string_view in) {
  WebHost host;
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::unexpected("invalid IPv6 address");
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::unexpected("invalid IPv6 address");
    host.kind = WebHost::Kind::Ipv6;
    host.ipv6 = *v6;
    host.text = "[" + serialize_ipv6(*v6) + "]";
    return host;
  }
  const std::string domain = text::percent_decode(in);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::unexpected("invalid international domain name");
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::unexpected("invalid domain character");
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected("invalid IPv4 address");
    host.kind = WebHost::Kind::Ipv4;
    host.ipv4 = *v4;
    host.text = dotted(*v4);
    return host;
  }
  host.kind = WebHost::Kind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// The path of a special URL: "\" is a separator like "/", "." and ".." segments resolved.
std::string special_path(std::string_view input) {
  std::vector<std::string> segments;
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::string buffer;
  for (std::size_t k = 0; k <= input.size(); ++k) {
    const bool end = k == input.size();
    if (end || input[k] == '/' || input[k] == '\\') {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
    } else {
      percent_encode(buffer, input.substr(k, 1), in_path_set);
    }
  }
  std::string out;
  for (const auto& seg : segments) out += "/" + seg;
  return out.empty() ? "/" : out;
}

}  // namespace

std::expected<WebUrl, std::string> WebUrl::parse(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  const std::string input = remove_tab_and_newline(raw);
  std::string_view s = input;

  WebUrl url;
  if (s.empty() || !is_alpha(s.front())) return std::unexpected("relative URL without a base");
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::unexpected("relative URL without a base");
  for (char c : s.substr(0, i)) url.scheme_ += lower(c);
  s.remove_prefix(i + 1);

  if (url.scheme_ == "file") {
    // Only the scheme matters to the callers; a file URL's host may be empty.
    return url;
  }
  if (!is_special_scheme(url.scheme_)) {
    if (s.starts_with("//")) {
      auto parsed = NonSpecialUrl::parse(input);
      if (!parsed) return std::unexpected(parsed.error());
      WebHost host;
      host.text = parsed->host();
      if (!host.text.empty()) url.host_ = std::move(host);
      url.username_ = parsed->username();
      url.password_ = parsed->password();
      url.port_ = parsed->port();
    }
    return url;
  }
  url.special_ = true;
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);

  std::size_t auth_end = s.size();
  for (std::size_t k = 0; k < s.size(); ++k)
    if (s[k] == '/' || s[k] == '\\' || s[k] == '?' || s[k] == '#') {
      auth_end = k;
      break;
    }
  std::string_view authority = s.substr(0, auth_end);
  std::string_view rest = s.substr(auth_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected("empty host");
    const auto colon = userinfo.find(':');
    percent_encode(url.username_, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) percent_encode(url.password_, userinfo.substr(colon + 1), in_userinfo_set);
  }
  const std::size_t colon = port_colon(authority);
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::unexpected("empty host");
  auto host = parse_special_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host_ = std::move(*host);
  if (colon != std::string_view::npos) {
    const auto digits = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected("invalid port number");
    }
    if (!digits.empty() && default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
  }

  const auto q = rest.find('?');
  const auto h = rest.find('#');
  const auto path_end = std::min({q, h, rest.size()});
  url.path_ = special_path(rest.substr(0, path_end));
  if (q != std::string_view::npos && (h == std::string_view::npos || q < h)) {
    url.query_.emplace();
    percent_encode(*url.query_, rest.substr(q + 1, (h == std::string_view::npos ? rest.size() : h) - q - 1),
                   in_special_query_set);
  }
  return url;
}

std::optional<std::uint16_t> WebUrl::port_or_default() const noexcept {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string WebUrl::serialize() const {
  std::string out = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out += '@';
  }
  if (host_) out += host_->text;
  if (port_) out += ":" + std::to_string(*port_);
  out += path_;
  if (query_) out += "?" + *query_;
  return out;
}

}  // namespace corvantis::bootstrap
