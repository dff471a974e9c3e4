/*
 * Runs the decoder over a table of datagrams and compares the fields of each result with the
 * expected ones. The rows cover the priority, both header forms, raw text and broken UTF-8, and
 * many of them fix what happens when a header stops early or is malformed. The decoder keeps no
 * state between calls, so rows can be added or moved freely. One source endpoint serves all rows
 * and has to come back unchanged.
 */
#include "ingest/syslog.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::ingest {
namespace syslog_test {

struct Case {
  std::string name;
  // Filled from literals, which end at the first zero byte, so a row with an embedded one would
  // need an explicit length.
  std::string bytes;
  int severity;
  // 13 is 1 * 8 + 5, the same pair as the defaults, so the rows with "<13>" show that the priority
  // was read only by the header being recognised after it.
  int facility;
  std::string hostname;
  std::string message;
};

// A std::string and not a bare literal, so that rows can join it to the text around it with +.
const std::string kBom = "\xEF\xBB\xBF";

TEST(SyslogDecode, Table) {
  // In the unclosed row the quotes around "v]" hide the only bracket that could close an element,
  // so the message is empty. In the row with two elements the scan resumes at the second "[" and
  // reaches "hello".
  const Case cases[] = {
      {"empty datagram", "", 5, 1, "", ""},
      {"rfc5424 full", "<34>1 2026-03-13T07:05:09.250Z host1 ntpd - SYNC7 - clock stepped by 0.4 s", 2, 4,
       "host1", "clock stepped by 0.4 s"},
      {"rfc3164 tag stays in message", "<13>Mar 13 07:05:09 host1 ntpd: clock stepped", 5, 1, "host1",
       "ntpd: clock stepped"},
      {"rfc3164 two spaces before day", "<13>Mar  5 07:05:09 host1 x", 5, 1, "host1", "x"},
      {"priority zero", "<0>x", 0, 0, "", "x"},
      {"priority 191", "<191>x", 7, 23, "", "x"},
      {"priority 192 invalid", "<192>x", 5, 1, "", "<192>x"},
      {"empty priority", "<>x", 5, 1, "", "<>x"},
      {"four digits", "<1234>x", 5, 1, "", "<1234>x"},
      {"letters", "<ab>x", 5, 1, "", "<ab>x"},
      {"lone plus", "<+>x", 5, 1, "", "<+>x"},
      {"minus", "<-1>x", 5, 1, "", "<-1>x"},
      {"unclosed", "<12", 5, 1, "", "<12"},
      {"plus sign", "<+12>x", 4, 1, "", "x"},
      {"leading zero", "<012>x", 4, 1, "", "x"},
      {"priority alone", "<14>", 6, 1, "", ""},
      {"rfc5424 without priority", "1 ts host1 app 42 id - hello", 5, 1, "host1", "hello"},
      {"rfc5424 host only", "<13>1 ts host1", 5, 1, "host1", ""},
      {"rfc5424 timestamp only", "<13>1 ts", 5, 1, "", ""},
      {"rfc5424 app missing", "<13>1 ts host1 app", 5, 1, "host1", ""},
      {"structured data with quoted bracket", "<13>1 ts h a p i [x@1 k=\"v]\\\"w\"][y@2 z=\"1\"] hello", 5, 1, "h",
       "hello"},
      {"structured data not closed", "<13>1 ts h a p i [x@1 k=\"v]\"[y@2 z=\"1\" hello", 5, 1, "h", ""},
      {"structured data ends text", "<13>1 ts h a p i [x@1]", 5, 1, "h", ""},
      {"escaped bracket inside quotes", "<13>1 ts h a p i [x k=\"a\\]b\"] m", 5, 1, "h", "m"},
      {"nil host", "<13>1 ts - app 42 id - hi", 5, 1, "", "hi"},
      {"nil structured data glued", "<13>1 ts host1 app 42 id -hi", 5, 1, "host1", "hi"},
      {"nil structured data alone", "<13>1 ts host1 app 42 id -", 5, 1, "host1", ""},
      {"space where structured data stands", "<13>1 ts host1 app 42 id  two", 5, 1, "host1", "two"},
      {"text where structured data stands", "<13>1 ts host1 app 42 id two", 5, 1, "host1", "two"},
      {"byte-order mark dropped", "<13>1 ts h a p i - " + kBom + "hi", 5, 1, "h", "hi"},
      {"byte-order mark alone", "<13>1 ts h a p i - " + kBom, 5, 1, "h", ""},
      {"month alone", "Jan", 5, 1, "", "Jan"},
      {"long month name", "January 5 12:00:00 h m", 5, 1, "", "January 5 12:00:00 h m"},
      {"three-digit day", "Jan 123 12:00:00 h m", 5, 1, "", "Jan 123 12:00:00 h m"},
      {"short time", "Jan 5 1:2:3 h m", 5, 1, "", "Jan 5 1:2:3 h m"},
      {"day glued to month", "Jan5 12345678 h m", 5, 1, "h", "m"},
      {"header without host", "Jan 5 12:34:56", 5, 1, "", ""},
      {"fraction becomes host", "Jan 5 12:34:56.789 host1 m", 5, 1, ".789", "host1 m"},
      {"host without message", "Jan 5 12:34:56 host1", 5, 1, "host1", ""},
      {"lower-case month", "jan 5 12:34:56 host1 m", 5, 1, "", "jan 5 12:34:56 host1 m"},
      {"cyrillic raw", "\xD0\x9F\xD1\x80\xD0\xB8", 5, 1, "", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"newline kept", "<13>Mar 13 07:05:09 host1 down\n", 5, 1, "host1", "down\n"},
      {"invalid utf-8 replaced", "<13>Mar 13 07:05:09 h\xFF x\xC3", 5, 1, "h\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
      {"single byte", "x", 5, 1, "", "x"},
  };
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("192.0.2.9"), 514);
  for (const auto& c : cases) {
    // Names the row in each failure below; EXPECT checks go on after a failure, so one run shows
    // the wrong fields of all rows.
    SCOPED_TRACE(c.name);
    const auto m = decode_syslog_datagram(c.bytes, from);
    EXPECT_EQ(m.severity, c.severity);
    EXPECT_EQ(m.facility, c.facility);
    EXPECT_EQ(m.hostname, c.hostname);
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.source, from);
  }
}

}  // namespace syslog_test
}  // namespace corvantis::ingest
