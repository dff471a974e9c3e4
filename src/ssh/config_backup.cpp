#include "ssh/config_backup.hpp"

#include <array>
#include <optional>

namespace corvantis::config_backup {

namespace {

// Credential keywords; the one that occurs first in the line decides, and the list order only
// between two at one place. The ones after "authorization" catch secrets that devices print
// without any of the earlier words (TACACS+/RADIUS keys, key chains, routing-protocol keys,
// SNMPv3 user secrets).
constexpr std::array<std::string_view, 18> kCredentialKeywords = {
    "password",     "passwd",      "secret",        "community",          "token",
    "api-key",      "api_key",     "private-key",   "private_key",        "passphrase",
    "authorization", " key ",      "key-string",    "authentication-key", "message-digest-key",
    "pre-shared-key", " auth ",    " priv "};

constexpr std::array<std::string_view, 6> kVolatileKeywords = {"uptime",    "last reboot", "boot time",
                                                               "generated", "timestamp",   "serial number"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Where a keyword occurs in the lower-case copy of a line, and which keyword it is.
struct Hit {
  std::size_t pos;
  std::string_view keyword;
};

// The first keyword of the list that occurs anywhere, at its first occurrence.
template <std::size_t N>
std::optional<Hit> first_listed(std::string_view lower, const std::array<std::string_view, N>& keywords) {
  for (auto keyword : keywords)
    if (auto pos = lower.find(keyword); pos != std::string_view::npos) return Hit{pos, keyword};
  return std::nullopt;
}

// The keyword occurrence that comes first in the line (of two at one place, the earlier of the
// list). A credential's value follows its keyword, so a cut there keeps nothing of the value,
// even when the value itself holds a keyword of the list ("community SeCrEtCoMm" must not be
// cut after the "SeCrEt" that "secret", earlier in the list, finds inside the value).
template <std::size_t N>
std::optional<Hit> first_in_line(std::string_view lower, const std::array<std::string_view, N>& keywords) {
  std::optional<Hit> first;
  for (auto keyword : keywords) {
    const auto pos = lower.find(keyword);
    if (pos != std::string_view::npos && (!first || pos < first->pos)) first = Hit{pos, keyword};
  }
  return first;
}

// The line up to and including the keyword, then the marker: everything after it goes.
std::string cut_after(std::string_view line, const Hit& hit, std::string_view marker) {
  // A keyword that must stand as a word carries its blanks; the blank after it is not kept.
  const std::size_t keep = hit.keyword.size() - (hit.keyword.ends_with(' ') ? 1 : 0);
  std::string out(line.substr(0, hit.pos + keep));
  out += marker;
  return out;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string normalize_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  if (auto hit = first_in_line(lower, kCredentialKeywords)) return cut_after(line, *hit, kRedacted);
  if (auto hit = first_listed(lower, kVolatileKeywords)) return cut_after(line, *hit, kNormalized);
  return std::string(line);
}

std::string normalize_config(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (auto line : split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += normalize_line(line);
  }
  return out;
}

std::string diff_configs(std::string_view left, std::string_view right) {
  const std::string a_text = normalize_config(left);
  const std::string b_text = normalize_config(right);
  // Every path returns this one string, so it is built in place of the result and never moved
  // (g++ 12 with ThreadSanitizer at -O2 takes the move of a long diff for an overread of the
  // short-string buffer and stops the build).
  std::string out;
  if (a_text == b_text) return out;
  const auto a = split_lines(a_text);
  const auto b = split_lines(b_text);
  const std::size_t n = a.size();
  const std::size_t m = b.size();

  out = kDiffHeader;
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(m), &pairs) ||
      pairs > kMaxLinePairs) {
    out += kLargeChangeBlock;
    return out;
  }

  // T[i][j]: length of the longest common subsequence of a[i..] and b[j..].
  const std::size_t width = m + 1;
  std::vector<std::uint32_t> table((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  auto emit = [&](std::string_view prefix, std::string_view line) {
    out += prefix;
    out += line;
    out += '\n';
    if (out.size() <= kMaxDiffBytes) return false;
    // Cut on a character boundary: never inside a multi-byte UTF-8 sequence.
    std::size_t cut = kMaxDiffBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += kTruncatedMarker;
    return true;
  };
  std::size_t i = 0, j = 0;
  for (;;) {
    bool cut = false;
    if (i == n) {
      if (j == m) break;
      cut = emit("+ ", b[j++]);
    } else if (j < m && a[i] == b[j]) {
      cut = emit("  ", a[i]);
      ++i;
      ++j;
    } else if (j < m && at(i + 1, j) < at(i, j + 1)) {
      cut = emit("+ ", b[j++]);
    } else {
      cut = emit("- ", a[i++]);
    }
    if (cut) break;
  }
  return out;
}

}  // namespace corvantis::config_backup
