/*
 * Checks mailbox parsing and message building from the outside, through the public functions. One
 * table drives the parser over accepted and refused inputs. The message test feeds in texts with
 * line breaks and Cyrillic letters, takes the result apart again line by line, and compares the
 * decoded subject, sender name and body with what went in. The last test covers header texts that
 * should stay readable.
 */
#include "notify/mail_message.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace corvantis::notify {
namespace mail_message_test {

TEST(Mailbox, ReadsAddressesAndDisplayNames) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    const char* address;  // nullptr: refused with `error`
    // Read only when address is nullptr, so accepted cases leave it at its default.
    const char* error = "";
  };
  // Beyond the plain forms, the accepted cases cover escaped quotes with a comma in the name, and
  // Cyrillic in both name and domain. The space in "exa mple" passes the first character screen
  // and is stopped by the domain check, hence "invalid domain".
  const std::vector<Case> cases{
      {"ops@example.org", std::nullopt, "ops@example.org"},
      {"  ops@example.org ", std::nullopt, "ops@example.org"},
      {"Ops Team <ops@example.org>", "Ops Team", "ops@example.org"},
      {"\"Ops, Night \\\"Shift\\\"\" <ops@example.org>", "Ops, Night \"Shift\"", "ops@example.org"},
      {"<ops@example.org>", std::nullopt, "ops@example.org"},
      {"Дежурный <noc@пример.рф>", "Дежурный", "noc@пример.рф"},
      {"first.last+tag@sub.example.org", std::nullopt, "first.last+tag@sub.example.org"},
      {"", std::nullopt, nullptr, "empty mailbox"},
      {"ops.example.org", std::nullopt, nullptr, "missing '@'"},
      {"@example.org", std::nullopt, nullptr, "empty local part"},
      {"ops@", std::nullopt, nullptr, "empty domain"},
      {"ops..x@example.org", std::nullopt, nullptr, "invalid local part"},
      {"ops@exa mple.org", std::nullopt, nullptr, "invalid domain"},
      {"Ops <ops@example.org", std::nullopt, nullptr, "unclosed angle bracket"},
      {"ops@example.org\r\nBcc: victim@example.org", std::nullopt, nullptr, "line break in mailbox"},
      {"Ops \"Team <ops@example.org>", std::nullopt, nullptr, "unbalanced quote in display name"},
  };
  for (const auto& c : cases) {
    auto m = parse_mailbox(c.text);
    if (!c.address) {
      // An assertion that stops the test, since error() may only be read when there is no value;
      // the input is printed to show which row failed.
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(m.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
    EXPECT_EQ(m->address, c.address);
    EXPECT_EQ(m->name, c.name);
  }
}

// Decodes "=?UTF-8?B?…?=" words separated by folding white space back into the text.
std::string decode_words(std::string_view v) {
  std::string out;
  while (!v.empty()) {
    const auto start = v.find("=?UTF-8?B?");
    // Text without an encoded word is returned as it stands, so the helper also works on plain
    // values.
    if (start == std::string_view::npos) return out + std::string(v);
    const auto end = v.find("?=", start + 10);
    // The marker "=?UTF-8?B?" is 10 characters long. Base64 has no '?', so the first "?=" after it
    // closes the word. Bad base64 makes value() throw, which fails the test.
    out += base64::decode(v.substr(start + 10, end - start - 10)).value();
    v.remove_prefix(end + 2);
    while (!v.empty() && (v.front() == '\r' || v.front() == '\n' || v.front() == ' ')) v.remove_prefix(1);
  }
  return out;
}

TEST(MailMessage, HeadersCannotBeInjectedAndNonAsciiIsEncoded) {
  // The line break is followed by what would be a header of its own, and the text is long enough
  // to need several encoded words and so folding.
  const std::string subject = "[Критично] АКТИВНА — if_down\r\nBcc: victim@example.org на 10.0.0.5 " +
                              std::string(60, 'x') + " конец";
  // Built directly, because parse_mailbox would refuse the line break; this exercises the
  // flattening in format_mailbox.
  const Mailbox from{std::string("Мониторинг\nX-Evil: 1"), "noc@example.org"};
  const Mailbox to{std::nullopt, "ops@example.org"};
  const std::string body = "Тревога АКТИВНА: msg\nУстройство: 10.0.0.5\n";
  const std::string m = build_mail_message(from, to, subject, body, std::chrono::system_clock::time_point{});

  const auto header_end = m.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  // The 2 keeps the CRLF of the last header, so the loop below finds a line end for every header
  // line.
  const std::string headers = m.substr(0, header_end + 2);
  // Every header line is a known one or a folded continuation: nothing was smuggled in.
  std::vector<std::string> names;
  for (std::size_t at = 0; at < headers.size();) {
    const auto eol = headers.find("\r\n", at);
    const std::string line = headers.substr(at, eol - at);
    // A line that starts with a space continues the header before it. Any other line counts as a
    // header, so an injected Bcc would show up in names.
    if (line.front() != ' ') names.push_back(line.substr(0, line.find(':')));
    EXPECT_LE(line.size(), 78u) << line;
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
    at = eol + 2;
  }
  // Comparing the whole list catches extra, missing and reordered headers alike.
  EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "To", "Subject", "MIME-Version", "Content-Type",
                                             "Content-Transfer-Encoding"}));
  EXPECT_TRUE(m.starts_with("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"));
  EXPECT_NE(m.find("\r\nTo: <ops@example.org>\r\n"), std::string::npos);

  // The subject and name decode to the texts with the line breaks as spaces.
  const auto subj_at = headers.find("\r\nSubject: ") + 11;
  // The search includes the CRLF before MIME-Version, so the slice ends right after the last
  // encoded word and holds only the folds inside the subject.
  const auto subj_end = headers.find("\r\nMIME-Version");
  std::string expected_subject = subject;
  // Each character is replaced by itself, so CRLF turns into two spaces.
  for (auto& c : expected_subject)
    if (c == '\r' || c == '\n') c = ' ';
  EXPECT_EQ(decode_words(headers.substr(subj_at, subj_end - subj_at)), expected_subject);
  const auto from_at = headers.find("From: ") + 6;
  const auto from_end = headers.find(" <noc@example.org>");
  EXPECT_EQ(decode_words(headers.substr(from_at, from_end - from_at)), "Мониторинг X-Evil: 1");

  // The body is the UTF-8 text, base64 in lines of at most 76.
  std::string encoded;
  // Starts 4 characters on, past the CRLF of the last header and the blank line.
  for (std::size_t at = header_end + 4; at < m.size();) {
    const auto eol = m.find("\r\n", at);
    EXPECT_LE(eol - at, 76u);
    encoded += m.substr(at, eol - at);
    at = eol + 2;
  }
  EXPECT_EQ(base64::decode(encoded).value(), body);
}

TEST(MailMessage, PlainAsciiStaysReadable) {
  EXPECT_EQ(encode_header_text("disk full on db1"), "disk full on db1");
  // CR and LF are replaced one by one, hence two spaces.
  EXPECT_EQ(encode_header_text("a\r\nb"), "a  b");
  EXPECT_EQ(format_mailbox(Mailbox{std::string("Ops \"A\""), "ops@example.org"}), "\"Ops \\\"A\\\"\" <ops@example.org>");
  // Something that looks like an encoded word is encoded itself, so it reads back as written.
  EXPECT_TRUE(encode_header_text("=?UTF-8?B?eA==?=").starts_with("=?UTF-8?B?PT9VVEYt"));
}

}  // namespace mail_message_test
}  // namespace corvantis::notify
