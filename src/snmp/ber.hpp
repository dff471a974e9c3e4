// BER encoding and decoding of the SNMP data types: object identifiers, integers, the
// application types and the varbind value that carries any of them. Every read is
// bounds-checked; malformed input raises BerError and never reads past its buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// g++ 12 misreads the inline buffer's copies as overreads (-Wstringop-overread) once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <boost/container/small_vector.hpp>
#pragma GCC diagnostic pop

#include "core/error.hpp"

namespace corvantis::snmp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Raised for any datagram or field that does not decode.
class BerError : public Error {
 public:
  using Error::Error;
};

// An object identifier: its arcs, each a 32-bit unsigned number. The arcs of the OIDs agents
// answer with (ten to sixteen for most MIB tables) sit inside the object: a poll decodes and
// encodes hundreds of them per round trip, and one heap block for each was a large share of
// its cost. Longer ones (string-indexed tables) spill to the heap.
inline constexpr std::size_t kInlineOidArcs = 16;
using Oid = boost::container::small_vector<std::uint32_t, kInlineOidArcs>;

// Dotted decimal text ("1.3.6.1"); a single leading dot is accepted. At least two arcs, the
// first 0..2, the second below 40 under 0 and 1, each arc at most 4294967295.
std::expected<Oid, std::string> parse_oid(std::string_view text);
// Arcs in decimal joined by "." with no leading dot; an empty OID gives "".
std::string format_oid(const Oid& oid);
// True when `oid` lies strictly below `root` (is longer and starts with it).
bool oid_is_under(const Oid& oid, const Oid& root) noexcept;

namespace tag {
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kIpAddress = 0x40;
inline constexpr std::uint8_t kCounter32 = 0x41;
inline constexpr std::uint8_t kGauge32 = 0x42;
inline constexpr std::uint8_t kTimeTicks = 0x43;
inline constexpr std::uint8_t kOpaque = 0x44;
inline constexpr std::uint8_t kNsapAddress = 0x45;
inline constexpr std::uint8_t kCounter64 = 0x46;
inline constexpr std::uint8_t kUInteger32 = 0x47;
inline constexpr std::uint8_t kNoSuchObject = 0x80;
inline constexpr std::uint8_t kNoSuchInstance = 0x81;
inline constexpr std::uint8_t kEndOfMibView = 0x82;
}  // namespace tag

// One varbind value as it travelled: its type tag and the payload that tag implies.
struct Value {
  std::uint8_t tag = tag::kNull;
  std::int64_t integer = 0;  // INTEGER
  std::uint64_t number = 0;  // Counter32, Gauge32, TimeTicks, Counter64, UInteger32
  std::string octets;        // OCTET STRING, IpAddress, Opaque, NsapAddress, unknown types' contents
  Oid oid;                   // OBJECT IDENTIFIER

  static Value null() { return {}; }
  static Value make_integer(std::int64_t v) { return Value{tag::kInteger, v, 0, {}, {}}; }
  static Value make_unsigned(std::uint8_t t, std::uint64_t v) { return Value{t, 0, v, {}, {}}; }
  static Value make_octets(std::uint8_t t, std::string v) { return Value{t, 0, 0, std::move(v), {}}; }
  static Value make_oid(Oid v) { return Value{tag::kOid, 0, 0, {}, std::move(v)}; }
  static Value exception(std::uint8_t t) { return Value{t, 0, 0, {}, {}}; }
  friend bool operator==(const Value&, const Value&) = default;
};

struct VarBind {
  Oid oid;
  Value value;
  friend bool operator==(const VarBind&, const VarBind&) = default;
};

// ---- Encoding ----------------------------------------------------------------------------

void put_length(Bytes& out, std::size_t length);
void put_tlv(Bytes& out, std::uint8_t tag, ByteView content);
// A constructed TLV encoded in place: begin_tlv writes the tag and a placeholder length and
// answers where the content starts; the caller appends the content to `out`; end_tlv then
// writes the content's length in its shortest form, moving the content up when that takes
// more than the placeholder octet. Nested TLVs need no buffers of their own this way.
std::size_t begin_tlv(Bytes& out, std::uint8_t tag);
void end_tlv(Bytes& out, std::size_t content_start);
void put_integer(Bytes& out, std::int64_t value, std::uint8_t t = tag::kInteger);
void put_unsigned(Bytes& out, std::uint8_t t, std::uint64_t value);
void put_octets(Bytes& out, std::string_view value, std::uint8_t t = tag::kOctetString);
void put_oid(Bytes& out, const Oid& oid);
void put_null(Bytes& out, std::uint8_t t = tag::kNull);
void put_value(Bytes& out, const Value& value);
void put_varbind_list(Bytes& out, std::span<const VarBind> varbinds);

// ---- Decoding ----------------------------------------------------------------------------

struct Tlv {
  std::uint8_t tag = 0;
  ByteView content;
  ByteView whole;  // header and content
};

// Reads consecutive TLVs from a buffer. Only definite lengths and single-byte tags exist in
// SNMP; anything else is refused.
class BerReader {
 public:
  explicit BerReader(ByteView data) noexcept : data_(data) {}
  bool at_end() const noexcept { return pos_ >= data_.size(); }
  Tlv read();
  Tlv read(std::uint8_t expected_tag, std::string_view what);
  std::int64_t read_integer(std::string_view what);
  std::string read_octets(std::string_view what);
  ByteView rest() const noexcept { return data_.subspan(pos_); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Two's complement, at most 8 content octets.
std::int64_t decode_integer(ByteView content);
// An unsigned number of at most `bits` bits, allowing the leading zero octet BER needs when
// the top bit is set.
std::uint64_t decode_unsigned(ByteView content, unsigned bits);
Oid decode_oid(ByteView content);
Value decode_value(const Tlv& tlv);
std::vector<VarBind> decode_varbind_list(ByteView content);
// The same, appended to `out` (sized once for the whole list).
void decode_varbind_list(ByteView content, std::vector<VarBind>& out);

}  // namespace corvantis::snmp
