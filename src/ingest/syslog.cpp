/*
 * Turns one datagram into a SyslogMessage by narrowing a view over its text: first UTF-8 repair,
 * then the priority, then the header form the next characters suggest. A leading "1 " commits to
 * the RFC 5424 path, where missing fields simply stay empty; a month name only tries the RFC 3164
 * path, which may refuse and leave the text raw. The helpers work on views into the caller's bytes
 * or the repaired copy, and text is copied only into the result.
 */
#include "ingest/syslog.hpp"

#include <array>
#include <optional>

#include "core/text.hpp"

namespace corvantis::ingest {

namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "<PRI>": 1 to 3 bytes between the brackets, digits with at most one leading "+", below 192.
std::optional<unsigned> read_priority(std::string_view text, std::size_t& after) noexcept {
  // `after` is written only on success, so a refused priority leaves the caller's 0 and the
  // brackets stay in the message.
  if (text.empty() || text.front() != '<') return std::nullopt;
  const auto close = text.find('>', 1);
  // Three bytes at most also keep the value within 999, so it cannot overflow. For "<34>" close is
  // 3 and the digits are "34".
  if (close == std::string_view::npos || close < 2 || close > 4) return std::nullopt;
  std::string_view digits = text.substr(1, close - 1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value >= 192) return std::nullopt;
  after = close + 1;
  return value;
}

// Splits at the next space: the part before goes to `field`, `rest` continues after the space.
bool take_field(std::string_view& rest, std::string_view& field) noexcept {
  const auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  field = rest.substr(0, sp);
  rest.remove_prefix(sp + 1);
  return true;
}

std::string_view drop_one_space(std::string_view s) noexcept {
  if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The message after structured data that begins with "[": empty when an element is not closed
// or the last element ends the text.
std::string_view after_structured_data(std::string_view s) noexcept {
  std::size_t i = 0;
  for (;;) {
    // s[i] == '['
    bool quoted = false;
    std::size_t j = i + 1;
    std::size_t close = std::string_view::npos;
    while (j < s.size()) {
      const char c = s[j];
      // An escaped character is skipped with its backslash, so an escaped quote does not end the
      // quoting; outside quotes a backslash is ordinary. A quoted backslash as the last byte moves
      // j past the end, and the element counts as not closed.
      if (quoted && c == '\\') {
        j += 2;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == ']') {
        close = j;
        break;
      }
      ++j;
    }
    if (close == std::string_view::npos || close + 1 == s.size()) return {};
    if (s[close + 1] == '[') {
      i = close + 1;
      continue;
    }
    return drop_one_space(s.substr(close + 1));
  }
}

void decode_rfc5424(std::string_view r, SyslogMessage& out) {
  std::string_view rest = r.substr(2);
  std::string_view field;
  if (!take_field(rest, field)) return;  // timestamp
  std::string_view host;
  std::string_view message;
  if (!take_field(rest, host)) {
    host = rest;
  } else if (take_field(rest, field) && take_field(rest, field) && take_field(rest, field)) {
    const std::string_view s = rest;
    if (s.empty()) {
      message = {};
    } else if (s.front() == '-') {
      message = s.size() == 1 ? std::string_view{} : drop_one_space(s.substr(1));
    } else if (s.front() == '[') {
      message = after_structured_data(s);
    } else {
      message = drop_one_space(s);
    }
    if (message.size() >= 3 && message.substr(0, 3) == "\xEF\xBB\xBF") message.remove_prefix(3);
  }
  if (host != "-") out.hostname.assign(host);
  out.message.assign(message);
}

std::size_t skip_spaces(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return pos;
}

// False when the header does not hold and the text stays raw.
bool decode_rfc3164(std::string_view r, SyslogMessage& out) {
  std::size_t pos = skip_spaces(r, 3);
  std::size_t start = pos;
  while (pos < r.size() && is_digit(r[pos])) ++pos;
  const std::size_t day_len = pos - start;
  // Each refusal comes before the first write to `out`, so the caller can still use it for the raw
  // form.
  if (day_len < 1 || day_len > 2) return false;
  pos = skip_spaces(r, pos);
  start = pos;
  while (pos < r.size() && (is_digit(r[pos]) || r[pos] == ':')) ++pos;
  // Only length and character set are checked: "12345678" passes as a time, "1:2:3" does not.
  if (pos - start != 8) return false;
  pos = skip_spaces(r, pos);
  std::string_view rest = r.substr(pos);
  if (rest.empty()) return true;
  std::string_view host;
  if (take_field(rest, host)) {
    out.hostname.assign(host);
    out.message.assign(rest);
  } else {
    out.hostname.assign(rest);
  }
  return true;
}

}  // namespace

SyslogMessage decode_syslog_datagram(std::string_view bytes, const boost::asio::ip::udp::endpoint& source) {
  SyslogMessage out;
  out.source = source;
  // Declared at function level because `text` may point into it until the return.
  std::string repaired;
  std::string_view text = bytes;
  if (!text::is_valid_utf8(bytes)) {
    repaired = text::to_utf8_lossy(bytes);
    text = repaired;
  }
  if (text.empty()) return out;

  std::size_t after = 0;
  if (const auto pri = read_priority(text, after)) {
    // 34 gives facility 4 and severity 2; 191, the highest accepted, gives 23 and 7.
    out.facility = static_cast<std::uint8_t>(*pri / 8);
    out.severity = static_cast<std::uint8_t>(*pri % 8);
  }
  const std::string_view r = text.substr(after);

  if (r.size() >= 2) {
    if (r[0] == '1' && r[1] == ' ') {
      decode_rfc5424(r, out);
      return out;
    }
    if (r.size() >= 3) {
      for (auto month : kMonths) {
        if (r.substr(0, 3) == month) {
          if (decode_rfc3164(r, out)) return out;
          break;
        }
      }
    }
  }
  // Only a valid priority has been cut off here: "<13>hello" leaves "hello", while "<192>x" stays
  // whole.
  out.message.assign(r);
  return out;
}

}  // namespace corvantis::ingest
