/*
 * Checks the BER codec and the messages built on it, mostly by encoding a value, decoding the
 * octets and comparing the two. A round trip cannot notice a mistake made alike on both sides, so
 * fixed octet strings pin down some encodings and a separate walk measures the length headers of
 * whole messages. Malformed input is written as hex text and handed to the reader, where BerError
 * is the expected answer. BerReader holds only a view, so the buffers are named variables that
 * outlive it.
 */
#include "snmp/ber.hpp"
#include "snmp/pdu.hpp"

#include <gtest/gtest.h>

namespace corvantis::snmp {
namespace ber_test {

// Skips spaces before each pair of digits: in "41 05" the loop reads "41" at 0, steps over the
// space at 2 and reads "05" at 3. Empty text gives no octets.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(OidText, ParsesAndFormatsOrRefuses) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> formatted;
  };
  // A case without formatted text must be refused. "1.40" is one because BER packs the first two
  // arcs into one number, 40 * first + second: it would become 80, the same as "2.0". Under 2 the
  // second arc has no such limit, so "2.999.1" parses.
  const Case cases[] = {
      {"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.3.0"},
      {".1.3.6.1", "1.3.6.1"},
      {"1.3.4294967295", "1.3.4294967295"},
      {"2.999.1", "2.999.1"},
      {"1.3.4294967296", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1..3", std::nullopt},
      {"1.3.", std::nullopt},
      {"1.3.a", std::nullopt},
      {"1.3.-1", std::nullopt},
      {"3.1", std::nullopt},
      {"1.40", std::nullopt},
      {"1.3.+6", std::nullopt},
  };
  for (const auto& c : cases) {
    auto oid = parse_oid(c.text);
    if (c.formatted) {
      ASSERT_TRUE(oid) << c.text << ": " << oid.error();
      EXPECT_EQ(format_oid(*oid), *c.formatted);
    } else {
      EXPECT_FALSE(oid) << c.text;
    }
  }
  EXPECT_EQ(format_oid({}), "");
}

TEST(BerValues, RoundTripEveryTypeAtItsLimits) {
  // The integers sit where the encoding grows: 127 fits one octet, 128 needs 00 80 to stay
  // positive, and -129 no longer fits one. UINT64_MAX takes nine content octets with its leading
  // zero. Strings holding a zero octet are given their length, since the literal alone would end
  // there.
  const Value values[] = {
      Value::make_integer(0),
      Value::make_integer(127),
      Value::make_integer(128),
      Value::make_integer(-1),
      Value::make_integer(-129),
      Value::make_integer(INT64_MIN),
      Value::make_integer(INT64_MAX),
      Value::make_unsigned(tag::kCounter32, 0xFFFFFFFFu),
      Value::make_unsigned(tag::kGauge32, 0x80),
      Value::make_unsigned(tag::kTimeTicks, 0),
      Value::make_unsigned(tag::kCounter64, UINT64_MAX),
      Value::make_unsigned(tag::kUInteger32, 7),
      Value::make_octets(tag::kOctetString, std::string("\x00\x1a\xff", 3)),
      Value::make_octets(tag::kOctetString, std::string(300, 'x')),
      Value::make_octets(tag::kIpAddress, std::string("\x0a\x00\x00\x01", 4)),
      Value::make_octets(tag::kOpaque, "op"),
      Value::make_oid({1, 3, 6, 1, 4, 1, 4294967295u}),
      Value::make_oid({2, 999, 3}),
      Value::null(),
      Value::exception(tag::kNoSuchObject),
      Value::exception(tag::kEndOfMibView),
  };
  for (const auto& v : values) {
    Bytes out;
    put_value(out, v);
    BerReader r(out);
    // Equality covers all fields of Value, so the decoder must also leave the fields its tag does
    // not use at their defaults.
    EXPECT_EQ(decode_value(r.read()), v) << int(v.tag);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(BerValues, KnownEncodings) {
  Bytes out;
  put_unsigned(out, tag::kCounter32, 0xFFFFFFFFu);  // needs the leading zero octet
  EXPECT_EQ(out, hex("41 05 00 ff ff ff ff"));
  out.clear();
  put_integer(out, -129);
  EXPECT_EQ(out, hex("02 02 ff 7f"));
  out.clear();
  put_oid(out, {1, 3, 6, 1, 2, 1, 1, 3, 0});
  // The first two arcs share one octet, 1 * 40 + 3 = 43 = 0x2b, so nine arcs take eight content
  // octets.
  EXPECT_EQ(out, hex("06 08 2b 06 01 02 01 01 03 00"));
  out.clear();
  put_octets(out, std::string(200, 'a'));
  // 200 is above 127, so the length takes the long form: 81 announces one length octet and c8 is
  // 200.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), hex("04 81 c8"));
}

TEST(BerDecoding, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string_view bytes;
  };
  // These fail in read() itself, before a value is looked at. The five-octet length spells just 1
  // and that octet is present, so it is the form that is refused, not the size.
  const Case cases[] = {
      {"empty", ""},
      {"missing length", "30"},
      {"length beyond the buffer", "30 05 02 01 00"},
      {"long length beyond the buffer", "30 82 ff ff 00"},
      {"indefinite length", "30 80 00 00"},
      {"five length octets", "30 85 00 00 00 00 01 00"},
      {"multi-octet tag", "1f 01 00"},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    BerReader r(b);
    EXPECT_THROW(r.read(), BerError) << c.name;
  }
  struct ValueCase {
    const char* name;
    std::string_view bytes;
  };
  // The headers here are well formed and match their contents, so the refusal has to come from
  // decode_value. The counter32 case, for example, holds 2^32, one more than 32 bits can carry.
  const ValueCase values[] = {
      {"empty integer", "02 00"},
      {"nine-octet integer", "02 09 01 00 00 00 00 00 00 00 00"},
      {"counter32 of five significant octets", "41 05 01 00 00 00 00"},
      {"counter64 of ten octets", "46 0a 00 01 00 00 00 00 00 00 00 00"},
      {"padded OID arc", "06 03 2b 80 01"},
      {"truncated OID arc", "06 02 2b 86"},
      {"OID arc above 32 bits", "06 07 2b 90 80 80 80 80 00"},
      {"short IpAddress", "40 03 01 02 03"},
  };
  for (const auto& c : values) {
    Bytes b = hex(c.bytes);
    BerReader r(b);
    EXPECT_THROW(decode_value(r.read()), BerError) << c.name;
  }
}

TEST(BerDecoding, LongOidsAreRefused) {
  // One arc more than the 128 SNMP allows. put_oid still encodes it; the limit is enforced on
  // decoding.
  Oid long_oid(129, 1);
  long_oid[0] = 1;
  long_oid[1] = 3;
  Bytes b;
  put_oid(b, long_oid);
  BerReader r(b);
  EXPECT_THROW(decode_value(r.read()), BerError);
}

TEST(Messages, CommunityMessageRoundTripsAndTruncationsFail) {
  CommunityMessage m;
  m.version = MessageVersion::V1;
  m.community = "public";
  m.pdu.type = PduType::GetBulk;
  m.pdu.request_id = 0x7FFFFFFF;
  m.pdu.error_index = 25;
  m.pdu.varbinds = {{{1, 3, 6, 1}, Value::null()}, {{1, 3, 6, 2}, Value::make_integer(-5)}};
  const Bytes bytes = encode_community_message(m);
  auto back = decode_community_message(bytes);
  EXPECT_EQ(back.version, m.version);
  EXPECT_EQ(back.community, m.community);
  EXPECT_EQ(back.pdu, m.pdu);
  EXPECT_EQ(peek_version(bytes), MessageVersion::V1);
  // Every proper prefix is refused, never over-read.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // The outermost length still promises the full message, so a cut at any point leaves it larger
    // than what remains.
    EXPECT_THROW(decode_community_message(ByteView(bytes.data(), n)), BerError) << n;
  }
}

// Every length, at every level of nesting, in its shortest form; a TLV's header is as long as
// that form needs and no longer.
void expect_shortest_lengths(ByteView data, std::size_t size_of_payload) {
  BerReader r(data);
  while (!r.at_end()) {
    const Tlv tlv = r.read();
    const std::size_t n = tlv.content.size();
    // One tag octet plus the length: a single octet below 128, then a count octet followed by one,
    // two or three more. A content of 200 octets gives a header of 3, one of 300 gives 4.
    const std::size_t header = n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : 5;
    ASSERT_EQ(tlv.whole.size() - n, header) << "payload " << size_of_payload << ", tag " << int(tlv.tag);
    // Only sequences and PDUs contain further TLVs; reading another type's content as TLVs would
    // misparse plain data.
    if (tlv.tag == tag::kSequence || (tlv.tag >= 0xA0 && tlv.tag <= 0xA8)) {
      expect_shortest_lengths(tlv.content, size_of_payload);
    }
  }
}

TEST(Messages, NestedLengthsCrossingEveryLengthFormRoundTrip) {
  // The payload carries the varbind, list, PDU and message lengths across 127/128 and
  // 255/256 each at its own payload size, and an OID of many arcs one of its own.
  Oid long_arcs{1, 3, 6, 1, 4, 1};
  // Each of these arcs takes three octets in base 128, so the OID's content is 5 + 40 * 3 = 125
  // octets. With its name and value together the varbind holds 254, which needs the long form.
  for (std::uint32_t i = 0; i < 40; ++i) long_arcs.push_back(100000 + i);
  for (std::size_t size = 0; size <= 300; ++size) {
    CommunityMessage m;
    m.version = MessageVersion::V2c;
    m.community = "public";
    m.pdu.type = PduType::Response;
    m.pdu.request_id = 1234;
    // The first varbind's content is 12 + size octets while the string's own length is short, so
    // its length grows to two octets at size 116, well before the string's does at 128.
    m.pdu.varbinds = {{{1, 3, 6, 1, 2, 1, 1, 1, 0}, Value::make_octets(tag::kOctetString, std::string(size, 'x'))},
                      {long_arcs, Value::make_oid(long_arcs)},
                      {{1, 3, 6, 1, 2, 1, 1, 3, 0}, Value::make_unsigned(tag::kTimeTicks, size)}};
    const Bytes bytes = encode_community_message(m);
    expect_shortest_lengths(bytes, size);
    const auto back = decode_community_message(bytes);
    ASSERT_EQ(back.pdu, m.pdu) << size;
  }
}

TEST(Messages, TrapV1RoundTrips) {
  Pdu p;
  p.type = PduType::TrapV1;
  p.trap = TrapV1Fields{{1, 3, 6, 1, 4, 1, 9}, std::string("\x0a\x00\x00\x01", 4), 6, 17, 12345};
  p.varbinds = {{{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::make_octets(tag::kOctetString, "sw1")}};
  Bytes b;
  // The PDU is encoded without a message around it, so version and community play no part here.
  put_pdu(b, p);
  BerReader r(b);
  EXPECT_EQ(decode_pdu(r.read()), p);
}

}  // namespace ber_test
}  // namespace corvantis::snmp
