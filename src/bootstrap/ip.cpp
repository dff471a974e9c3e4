/*
 * Parses IP addresses and allow-list entries from text, prints addresses, and decides whether a
 * sender matches an allow-list. parse_allowed_source builds on parse_ip_addr and yields networks,
 * which is_source_allowed tests through IpNetwork::contains. Addresses are bytes in network order
 * with a flag for IPv6, and IPv4 uses the first four bytes. Parsing is strict: blanks and trailing
 * characters give nullopt.
 */
#include "bootstrap/ip.hpp"

#include <charconv>
#include <cstdio>

#include "core/percent.hpp"

namespace corvantis::bootstrap {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Dotted quad: four decimal groups of 1..3 digits, each at most 255, no leading zero.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) noexcept {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (std::size_t group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    // At most three digits are taken, so value stays below 1000. In "1234" the 4 is left over and
    // fails the check that follows.
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && is_digit(s[pos]) && pos - start < 3) value = value * 10 + (s[pos++] - '0');
    const std::size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[group] = static_cast<std::uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// RFC 4291 text: up to eight groups of 1..4 hex digits, one "::", an optional dotted-quad tail.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) noexcept {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;  // group index where "::" stands
  std::size_t pos = 0;
  if (s.starts_with("::")) {
    gap = 0;
    pos = 2;
    if (pos == s.size()) return std::array<std::uint8_t, 16>{};
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (true) {
    // Eight groups are already stored, so further text is refused before it could write past the
    // array.
    if (count == 8) return std::nullopt;
    // A dotted-quad tail occupies the last two groups.
    const auto rest = s.substr(pos);
    if (rest.find('.') != std::string_view::npos && rest.find(':') == std::string_view::npos) {
      if (count > 6) return std::nullopt;
      auto v4 = parse_v4(rest);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      pos = s.size();
      break;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && pos - start < 4 && text::hex_digit_value(s[pos]) >= 0)
      value = value * 16 + static_cast<unsigned>(text::hex_digit_value(s[pos++]));
    if (pos == start) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (gap) return std::nullopt;
      gap = count;
      ++pos;
      // Ending on "::" is allowed, as in "fe80::".
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  std::array<std::uint16_t, 8> full{};
  if (gap) {
    if (count > 7) return std::nullopt;  // "::" must stand for at least one group
    // For "fe80::1:2" count is 3 and gap is 1, so tail is 2: fe80 goes to group 0, 1 and 2 go to
    // groups 6 and 7, and the middle stays zero.
    const std::size_t tail = count - *gap;
    for (std::size_t i = 0; i < *gap; ++i) full[i] = groups[i];
    for (std::size_t i = 0; i < tail; ++i) full[8 - tail + i] = groups[*gap + i];
  } else {
    if (count != 8) return std::nullopt;
    full = groups;
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
  }
  return out;
}

bool prefix_match(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) noexcept {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  const unsigned bits = prefix % 8;
  // At /128 whole is 16, so going on to a[whole] would read past the address.
  if (bits == 0) return true;
  // For /20, whole is 2 and bits is 4, giving the mask 0xF0 for the third byte.
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool is_v4_mapped(const IpAddr& a) noexcept {
  if (!a.v6) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

}  // namespace

std::optional<IpAddr> parse_ip_addr(std::string_view text) noexcept {
  if (auto v4 = parse_v4(text)) return IpAddr::v4_of(*v4);
  if (auto v6 = parse_v6(text)) return IpAddr::v6_of(*v6);
  return std::nullopt;
}

std::string to_string(const IpAddr& addr) {
  char buf[64];
  if (!addr.v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr.bytes[0], addr.bytes[1], addr.bytes[2],
                  addr.bytes[3]);
    return buf;
  }
  if (is_v4_mapped(addr)) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", addr.bytes[12], addr.bytes[13],
                  addr.bytes[14], addr.bytes[15]);
    return buf;
  }
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = addr.bytes[2 * i] << 8 | addr.bytes[2 * i + 1];
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier run on a tie, so 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A single zero group is printed as 0.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

bool IpNetwork::contains(const IpAddr& other) const noexcept {
  if (other.v6 != addr.v6) return false;
  return prefix_match(addr.bytes.data(), other.bytes.data(), prefix);
}

std::optional<IpNetwork> parse_allowed_source(std::string_view entry) noexcept {
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto addr = parse_ip_addr(entry.substr(0, slash));
    const auto digits = entry.substr(slash + 1);
    // Three digits cap prefix at 999, so it cannot overflow before the range check.
    if (!addr || digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned prefix = 0;
    for (char c : digits) {
      if (!is_digit(c)) return std::nullopt;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > (addr->v6 ? 128u : 32u)) return std::nullopt;
    return IpNetwork{*addr, static_cast<std::uint8_t>(prefix)};
  }
  auto addr = parse_ip_addr(entry);
  if (!addr) return std::nullopt;
  // A full-length prefix makes a bare address match itself alone.
  return IpNetwork{*addr, static_cast<std::uint8_t>(addr->v6 ? 128 : 32)};
}

std::string invalid_allowed_source_message(std::string_view entry) {
  std::string out = "'";
  out.append(entry);
  out += "' is not a valid IP address or CIDR network (e.g. \"10.0.0.5\" or \"10.0.0.0/24\")";
  return out;
}

bool is_source_allowed(const AllowList& list, const IpAddr& sender) noexcept {
  // An empty list means no restriction, not that nobody is admitted.
  if (list.empty()) return true;
  // Relies on a default-constructed IpAddr being IPv4, as just the bytes are filled in below.
  IpAddr unmapped;
  const bool mapped = is_v4_mapped(sender);
  if (mapped) {
    unmapped.bytes[0] = sender.bytes[12];
    unmapped.bytes[1] = sender.bytes[13];
    unmapped.bytes[2] = sender.bytes[14];
    unmapped.bytes[3] = sender.bytes[15];
  }
  for (const auto& net : list) {
    if (net.contains(sender)) return true;
    if (mapped && net.contains(unmapped)) return true;
  }
  return false;
}

}  // namespace corvantis::bootstrap
