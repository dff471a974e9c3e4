/*
 * Turns operator text into mailboxes and builds a complete mail message as one string. Parsing
 * trims the text, splits off the display name and passes the address through a syntax check;
 * errors come back as values with a short reason. Building goes the other way: header texts first
 * lose their line breaks, then stay as they are if plain ASCII or become encoded words, and the
 * body is base64. The functions keep no shared state. Addresses are written to headers unchanged,
 * so a Mailbox filled by hand must already hold a well-formed address.
 */
#include "notify/mail_message.hpp"

#include <ctime>

#include "core/base64.hpp"

namespace corvantis::notify {

namespace {

// Takes an unsigned char so that bytes from 0x80 up are not negative. They yield false here;
// dot_atom lets them through on its own.
bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Removes only spaces and tabs. CR and LF stay, so parse_mailbox still sees and refuses them, even
// at the ends of the text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // Index i - 1 is valid: a leading dot was refused above, so a dot found here has i of at
      // least 1.
      if (s[i - 1] == '.') return false;
      continue;
    }
    // UTF-8 in addresses (SMTPUTF8) is let through; the server decides.
    if (!is_atext(c) && c < 0x80) return false;
  }
  return true;
}

std::expected<void, std::string> check_address(std::string_view a) {
  if (a.empty()) return std::unexpected("empty address");
  for (char c : a)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '<' || c == '>')
      return std::unexpected("invalid character in address");
  // The last '@' splits the address, since a quoted local part may hold one itself:
  // "a@b"@example.org gives the domain example.org.
  const auto at = a.rfind('@');
  if (at == std::string_view::npos) return std::unexpected("missing '@'");
  const auto local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty()) return std::unexpected("empty local part");
  if (domain.empty()) return std::unexpected("empty domain");
  const bool quoted_local = local.size() >= 2 && local.front() == '"' && local.back() == '"';
  if (!quoted_local && !dot_atom(local)) return std::unexpected("invalid local part");
  const bool literal = domain.front() == '[' && domain.back() == ']';
  if (!literal && !dot_atom(domain)) return std::unexpected("invalid domain");
  return {};
}

std::string strip_line_breaks(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F) return false;
  // "=?" would start something that looks like an encoded word.
  return s.find("=?") == std::string_view::npos;
}

// Encoded words of 39 bytes of text (52 of base64, 64 with their frame), so a folded header
// line stays within 78 characters even after "Subject: ".
std::string encoded_words(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = std::min(i + 39, s.size());
    // Back off to the start of a UTF-8 character.
    while (end < s.size() && end > i && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // Reached when the back-off ran all the way to i, which takes 39 continuation bytes in a row
    // and so is not valid UTF-8. Cutting at 39 anyway keeps the loop moving; otherwise it would
    // never end.
    if (end == i) end = std::min(i + 39, s.size());
    // Decoders drop the white space between neighbouring encoded words, so this fold adds no space
    // to the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    out += base64::encode(s.substr(i, end - i));
    out += "?=";
    i = end;
  }
  return out;
}

// gmtime_r gives UTC, which the fixed +0000 relies on. The day and month names follow the
// process's time locale and are the English ones the format needs in the "C" locale.
std::string rfc5322_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::unexpected("empty mailbox");
  for (char c : text)
    if (c == '\r' || c == '\n') return std::unexpected("line break in mailbox");
  Mailbox out;
  // Searching from the end allows a '<' inside a quoted display name.
  const auto open = text.rfind('<');
  if (open == std::string_view::npos) {
    if (text.find('>') != std::string_view::npos) return std::unexpected("unexpected '>'");
    if (auto ok = check_address(text); !ok) return std::unexpected(ok.error());
    out.address = std::string(text);
    return out;
  }
  if (text.back() != '>') return std::unexpected("unclosed angle bracket");
  // The 2 stands for the two brackets: "<a@b>" has size 5 and open 0, so 3 characters remain. The
  // last character is known to be '>', so the length cannot wrap below zero.
  const auto address = text.substr(open + 1, text.size() - open - 2);
  if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
  out.address = std::string(address);
  std::string_view name = trim(text.substr(0, open));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      // A backslash takes the next character literally, but only if that one lies before the
      // closing quote. In "a\" the backslash is the last inner character and is kept as itself.
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      else if (name[i] == '"') return std::unexpected("unescaped quote in display name");
      unquoted += name[i];
    }
    // A name written as "" ends up present but empty; format_mailbox leaves it out like an absent
    // one.
    out.name = std::move(unquoted);
  } else if (!name.empty()) {
    if (name.find('"') != std::string_view::npos) return std::unexpected("unbalanced quote in display name");
    out.name = std::string(name);
  }
  return out;
}

std::string encode_header_text(std::string_view text) {
  // Flattening comes before the ASCII test, so a text whose only oddity is a line break stays
  // readable and is not encoded.
  const std::string flat = strip_line_breaks(text);
  if (plain_ascii(flat)) return flat;
  return encoded_words(flat);
}

std::string format_mailbox(const Mailbox& mailbox) {
  std::string out;
  if (mailbox.name && !mailbox.name->empty()) {
    const std::string flat = strip_line_breaks(*mailbox.name);
    if (plain_ascii(flat)) {
      // A plain name is put in quotes even if it needs none, which covers commas and other special
      // characters. Encoded words stay outside quotes, because they are not decoded inside a
      // quoted string.
      out += '"';
      for (char c : flat) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += encoded_words(flat);
    }
    out += ' ';
  }
  out += '<';
  out += mailbox.address;
  out += '>';
  return out;
}

std::string build_mail_message(const Mailbox& from, const Mailbox& to, std::string_view subject,
                               std::string_view body, std::chrono::system_clock::time_point date) {
  std::string m;
  m += "Date: " + rfc5322_date(date) + "\r\n";
  m += "From: " + format_mailbox(from) + "\r\n";
  m += "To: " + format_mailbox(to) + "\r\n";
  m += "Subject: " + encode_header_text(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  const std::string encoded = base64::encode(body);
  // An empty body adds no lines, and the message then ends with the blank line after the headers.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    m += encoded.substr(i, 76);
    m += "\r\n";
  }
  return m;
}

}  // namespace corvantis::notify
