#include "bootstrap/url.hpp"

#include <array>
#include <cstdio>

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
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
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
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    const char c = authority[k];
    if (c == ':' && !in_brackets) {
      colon = k;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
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

}  // namespace corvantis::bootstrap
