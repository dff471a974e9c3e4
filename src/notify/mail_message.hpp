// E-mail as the notifier sends it: mailboxes read from operator text ("ops@example.org" or
// "Ops Team <ops@example.org>"), and the message text built by us: UTF-8 body, names and
// subject in RFC 2047 encoded words when they are not plain ASCII, and any CR or LF inside a
// header value turned into a space, so no alert text can add a header line. Pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::notify {

struct Mailbox {
  // The display name as written (quotes removed, escapes resolved); absent when none.
  std::optional<std::string> name;
  // local@domain, exactly as written.
  std::string address;
};

// Reads one mailbox. The error names what is wrong ("missing '@'", "unclosed angle bracket",
// ...); it never holds the input itself.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// The mailbox as a header value: the name quoted or encoded, then "<address>".
std::string format_mailbox(const Mailbox& mailbox);

// A header value for a text that may hold anything: CR and LF become spaces; a value that is
// not printable ASCII becomes RFC 2047 "=?UTF-8?B?…?=" words, never splitting a character.
std::string encode_header_text(std::string_view text);

// The whole message: Date, From, To, Subject, MIME-Version, Content-Type (text/plain, UTF-8)
// and Content-Transfer-Encoding (base64) headers, then the body, lines ending in CRLF.
std::string build_mail_message(const Mailbox& from, const Mailbox& to, std::string_view subject,
                               std::string_view body, std::chrono::system_clock::time_point date);

}  // namespace corvantis::notify
