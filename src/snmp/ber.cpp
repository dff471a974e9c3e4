/*
 * Converts SNMP data to and from its BER encoding, and OIDs to and from dotted text. Encoders
 * append to the caller's buffer; a nested field is opened with `begin_tlv`, filled, then closed
 * with `end_tlv`, inner fields before outer ones. Decoding moves a `BerReader` over the input and
 * hands the content of a field to a `decode_` function or to a further reader. Malformed input
 * raises `BerError` there, while `parse_oid` returns its error as text. Fields returned by `read`
 * are views, so the input must outlive them.
 */
#include "snmp/ber.hpp"

#include <charconv>
#include <fmt/format.h>

namespace corvantis::snmp {

namespace {
// SNMP limits an OID to 128 sub-identifiers; longer ones are hostile or broken.
constexpr std::size_t kMaxOidArcs = 128;
}  // namespace

// One leading dot is optional, so `.1.3.6` and `1.3.6` give the same result, while the empty parts
// in `1..3` and `1.3.` are refused. The limits on the first two numbers exist because BER packs
// them into one.
std::expected<Oid, std::string> parse_oid(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty()) return std::unexpected(std::string("empty OID"));
  Oid oid;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty()) return std::unexpected(fmt::format("empty sub-identifier in \"{}\"", text));
    std::uint32_t arc = 0;
    for (char c : part) {
      if (c < '0' || c > '9') {
        return std::unexpected(fmt::format("sub-identifier \"{}\" is not a decimal number", part));
      }
    }
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), arc);
    // Non-digits were refused above, so a failure here means the number exceeds 4294967295.
    if (ec != std::errc() || ptr != part.data() + part.size()) {
      return std::unexpected(fmt::format("sub-identifier \"{}\" does not fit in 32 bits", part));
    }
    oid.push_back(arc);
    if (oid.size() > kMaxOidArcs) {
      return std::unexpected(fmt::format("more than {} sub-identifiers", kMaxOidArcs));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (oid.size() < 2) return std::unexpected(std::string("an OID needs at least two sub-identifiers"));
  if (oid[0] > 2) return std::unexpected(fmt::format("first sub-identifier {} is above 2", oid[0]));
  // Packing as first * 40 + second is reversible only under this limit: 1.39 packs to 79 and 2.0
  // to 80, where 1.40 would collide with it.
  if (oid[0] < 2 && oid[1] >= 40) {
    return std::unexpected(fmt::format("second sub-identifier {} is above 39", oid[1]));
  }
  if (oid[0] == 2 && oid[1] > 0xFFFFFFFFu - 80) {
    return std::unexpected(fmt::format("second sub-identifier {} is too large", oid[1]));
  }
  return oid;
}

std::string format_oid(const Oid& oid) {
  std::string out;
  out.reserve(oid.size() * 4);
  char buf[16];
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i) out.push_back('.');
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, oid[i]);
    out.append(buf, ptr);
  }
  return out;
}

bool oid_is_under(const Oid& oid, const Oid& root) noexcept {
  return oid.size() > root.size() && std::equal(root.begin(), root.end(), oid.begin());
}

// ---- Encoding ----------------------------------------------------------------------------

void put_length(Bytes& out, std::size_t length) {
  // Lengths below 128 take one octet. Longer ones start with the number of length octets, top bit
  // set, then the length with its high octet first: 300 gives 82 01 2C.
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t buf[8];
  int n = 0;
  while (length) {
    buf[n++] = static_cast<std::uint8_t>(length & 0xFF);
    length >>= 8;
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n) out.push_back(buf[--n]);
}

void put_tlv(Bytes& out, std::uint8_t t, ByteView content) {
  out.push_back(t);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Reserves one length octet and returns the offset just after it for `end_tlv`. An offset stays
// usable when the buffer reallocates; a pointer would not.
std::size_t begin_tlv(Bytes& out, std::uint8_t t) {
  out.push_back(t);
  out.push_back(0);
  return out.size();
}

// A length of 128 or more needs extra octets, which shift the content: for 200 octets the reserved
// one becomes 81 and C8 is inserted. Enclosing fields start earlier, so their offsets survive, but
// that of an inner field still open would not.
void end_tlv(Bytes& out, std::size_t content_start) {
  const std::size_t length = out.size() - content_start;
  if (length < 0x80) {
    out[content_start - 1] = static_cast<std::uint8_t>(length);
    return;
  }
  std::uint8_t buf[8];
  std::size_t n = 0;
  for (std::size_t rest = length; rest; rest >>= 8) buf[n++] = static_cast<std::uint8_t>(rest & 0xFF);
  out[content_start - 1] = static_cast<std::uint8_t>(0x80 | n);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(content_start), n, std::uint8_t{0});
  for (std::size_t i = 0; i < n; ++i) out[content_start + i] = buf[n - 1 - i];
}

// Writes two's complement in the fewest octets: 127 gives 7F, -1 gives FF, and 128 gives 00 80
// because 80 alone would read as -128. The bound of 7 on `start` leaves one octet for zero.
void put_integer(Bytes& out, std::int64_t value, std::uint8_t t) {
  std::uint8_t buf[8];
  for (int i = 7; i >= 0; --i) {
    buf[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFF);
    value >>= 8;  // arithmetic shift keeps the sign
  }
  int start = 0;
  // Drop leading octets that only repeat the sign bit of the next one.
  while (start < 7 && ((buf[start] == 0x00 && !(buf[start + 1] & 0x80)) ||
                       (buf[start] == 0xFF && (buf[start + 1] & 0x80)))) {
    ++start;
  }
  put_tlv(out, t, ByteView(buf + start, 8 - start));
}

void put_unsigned(Bytes& out, std::uint8_t t, std::uint64_t value) {
  std::uint8_t buf[9];
  // The spare zero octet keeps a value with its top bit set from reading as negative: 4294967295
  // goes out as 00 FF FF FF FF.
  buf[0] = 0;
  for (int i = 8; i >= 1; --i) {
    buf[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  int start = 0;
  while (start < 8 && buf[start] == 0 && !(buf[start + 1] & 0x80)) ++start;
  put_tlv(out, t, ByteView(buf + start, 9 - start));
}

void put_octets(Bytes& out, std::string_view value, std::uint8_t t) {
  put_tlv(out, t, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

void put_oid(Bytes& out, const Oid& oid) {
  const std::size_t start = begin_tlv(out, tag::kOid);
  // Writes seven bits per octet, high group first, with the top bit set on all but the last: 311
  // gives 82 37. The parameter has 64 bits because the packed first pair can exceed 32.
  auto put_arc = [&](std::uint64_t arc) {
    if (arc < 0x80) {
      out.push_back(static_cast<std::uint8_t>(arc));
      return;
    }
    std::uint8_t buf[10];
    int n = 0;
    do {
      buf[n++] = static_cast<std::uint8_t>(arc & 0x7F);
      arc >>= 7;
    } while (arc);
    while (n > 1) out.push_back(static_cast<std::uint8_t>(buf[--n] | 0x80));
    out.push_back(buf[0]);
  };
  if (oid.size() >= 2) {
    put_arc(std::uint64_t{oid[0]} * 40 + oid[1]);
    for (std::size_t i = 2; i < oid.size(); ++i) put_arc(oid[i]);
  } else if (oid.size() == 1) {
    // A lone number is packed as if followed by 0, so 1 decodes as 1.0.
    put_arc(std::uint64_t{oid[0]} * 40);
  }
  end_tlv(out, start);
}

void put_null(Bytes& out, std::uint8_t t) {
  out.push_back(t);
  out.push_back(0);
}

void put_value(Bytes& out, const Value& v) {
  switch (v.tag) {
    case tag::kInteger: put_integer(out, v.integer); break;
    case tag::kOid: put_oid(out, v.oid); break;
    case tag::kCounter32:
    case tag::kGauge32:
    case tag::kTimeTicks:
    case tag::kCounter64:
    case tag::kUInteger32: put_unsigned(out, v.tag, v.number); break;
    case tag::kNull:
    case tag::kNoSuchObject:
    case tag::kNoSuchInstance:
    case tag::kEndOfMibView: put_null(out, v.tag); break;
    // Tags not listed above carry raw octets under their own tag, matching the default branch of
    // `decode_value`.
    default: put_octets(out, v.octets, v.tag); break;
  }
}

void put_varbind_list(Bytes& out, std::span<const VarBind> varbinds) {
  const std::size_t list = begin_tlv(out, tag::kSequence);
  for (const auto& v : varbinds) {
    const std::size_t vb = begin_tlv(out, tag::kSequence);
    put_oid(out, v.oid);
    put_value(out, v.value);
    end_tlv(out, vb);
  }
  end_tlv(out, list);
}

// ---- Decoding ----------------------------------------------------------------------------

Tlv BerReader::read() {
  // After a throw `pos_` may stand inside the field, so reading cannot resume from there. The
  // space checks subtract from the size, which cannot wrap because `pos_` stays within it.
  const std::size_t start = pos_;
  if (pos_ >= data_.size()) throw BerError("truncated message: expected a field, found the end");
  const std::uint8_t t = data_[pos_++];
  if ((t & 0x1F) == 0x1F) throw BerError(fmt::format("unsupported multi-octet tag 0x{:02x}", t));
  if (pos_ >= data_.size()) throw BerError("truncated message: missing length");
  std::size_t length = data_[pos_++];
  if (length & 0x80) {
    // In the long form the low seven bits count the length octets that follow. Allowing at most
    // four keeps the length within 32 bits.
    const std::size_t n = length & 0x7F;
    if (n == 0) throw BerError("indefinite length is not allowed");
    if (n > 4) throw BerError(fmt::format("length of {} octets is too long", n));
    if (data_.size() - pos_ < n) throw BerError("truncated message: length octets missing");
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data_[pos_++];
  }
  if (data_.size() - pos_ < length) {
    throw BerError(fmt::format("truncated message: field of {} octets, {} left", length,
                               data_.size() - pos_));
  }
  Tlv tlv{t, data_.subspan(pos_, length), data_.subspan(start, pos_ + length - start)};
  pos_ += length;
  return tlv;
}

Tlv BerReader::read(std::uint8_t expected_tag, std::string_view what) {
  Tlv tlv = read();
  // The field is already consumed when its tag is compared, so a mismatch cannot be retried as
  // another type on the same reader.
  if (tlv.tag != expected_tag) {
    throw BerError(fmt::format("{}: expected tag 0x{:02x}, found 0x{:02x}", what, expected_tag, tlv.tag));
  }
  return tlv;
}

std::int64_t BerReader::read_integer(std::string_view what) {
  return decode_integer(read(tag::kInteger, what).content);
}

std::string BerReader::read_octets(std::string_view what) {
  auto c = read(tag::kOctetString, what).content;
  return std::string(reinterpret_cast<const char*>(c.data()), c.size());
}

std::int64_t decode_integer(ByteView c) {
  if (c.empty()) throw BerError("INTEGER without content octets");
  if (c.size() > 8) throw BerError(fmt::format("INTEGER of {} octets does not fit in 64 bits", c.size()));
  // Seeding with ones extends the sign of a short value: FF 7F gives -129. With eight octets the
  // seed is shifted out completely.
  std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (auto b : c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

std::uint64_t decode_unsigned(ByteView c, unsigned bits) {
  if (c.empty()) throw BerError("unsigned value without content octets");
  const std::size_t max_octets = bits / 8;
  // Drops the sign octet that `put_unsigned` adds, so 00 FF FF FF FF passes for 32 bits. It is
  // optional here: FF FF FF FF gives the same number.
  if (c.size() == max_octets + 1 && c[0] == 0) c = c.subspan(1);
  if (c.size() > max_octets) {
    throw BerError(fmt::format("unsigned value of {} octets does not fit in {} bits", c.size(), bits));
  }
  std::uint64_t v = 0;
  for (auto b : c) v = (v << 8) | b;
  return v;
}

// Empty content yields an empty OID. The reservation is capped one above the limit because the
// size is tested only after a number has been added.
Oid decode_oid(ByteView c) {
  Oid oid;
  // One sub-identifier per octet at most, and the first octet holds two.
  if (c.size() + 1 > kInlineOidArcs) oid.reserve(std::min(c.size() + 1, kMaxOidArcs + 1));
  std::size_t i = 0;
  bool first = true;
  while (i < c.size()) {
    // A leading 80 contributes only zero bits and would give the same number a second encoding.
    if (c[i] == 0x80) throw BerError("OBJECT IDENTIFIER with a padded sub-identifier");
    std::uint64_t arc = 0;
    while (true) {
      if (i >= c.size()) throw BerError("truncated OBJECT IDENTIFIER sub-identifier");
      const std::uint8_t b = c[i++];
      arc = (arc << 7) | (b & 0x7F);
      // Testing after each octet stops `arc` long before a shift could overflow 64 bits. The first
      // number may run 80 higher because it holds 2 * 40 plus the second sub-identifier.
      if (arc > (first ? 0xFFFFFFFFull + 80 : 0xFFFFFFFFull)) {
        throw BerError("OBJECT IDENTIFIER sub-identifier does not fit in 32 bits");
      }
      if (!(b & 0x80)) break;
    }
    // Undoes the packing: 43 becomes 1.3, 79 becomes 1.39 and 80 becomes 2.0. Everything from 80
    // up belongs to 2, whose second number may exceed 39.
    if (first) {
      if (arc < 40) {
        oid.push_back(0);
        oid.push_back(static_cast<std::uint32_t>(arc));
      } else if (arc < 80) {
        oid.push_back(1);
        oid.push_back(static_cast<std::uint32_t>(arc - 40));
      } else {
        oid.push_back(2);
        oid.push_back(static_cast<std::uint32_t>(arc - 80));
      }
      first = false;
    } else {
      oid.push_back(static_cast<std::uint32_t>(arc));
    }
    if (oid.size() > kMaxOidArcs) throw BerError("OBJECT IDENTIFIER with more than 128 sub-identifiers");
  }
  return oid;
}

Value decode_value(const Tlv& tlv) {
  Value v;
  v.tag = tlv.tag;
  switch (tlv.tag) {
    case tag::kInteger: v.integer = decode_integer(tlv.content); break;
    case tag::kOid: v.oid = decode_oid(tlv.content); break;
    case tag::kCounter32:
    case tag::kGauge32:
    case tag::kTimeTicks:
    case tag::kUInteger32: v.number = decode_unsigned(tlv.content, 32); break;
    case tag::kCounter64: v.number = decode_unsigned(tlv.content, 64); break;
    case tag::kIpAddress:
      if (tlv.content.size() != 4) {
        throw BerError(fmt::format("IpAddress of {} octets (4 expected)", tlv.content.size()));
      }
      [[fallthrough]];
    default:
      v.octets.assign(reinterpret_cast<const char*>(tlv.content.data()), tlv.content.size());
      break;
  }
  return v;
}

namespace {

// The number of well-formed TLVs at the start of `data`, without raising: it only sizes the
// result, and the decoding proper reports whatever follows them.
std::size_t count_tlvs(ByteView data) noexcept {
  // Parses lengths as `read` does but stops where that would throw. A counted field takes at least
  // two octets, so the count, and the reservation made from it, cannot exceed half the input size.
  std::size_t pos = 0;
  std::size_t count = 0;
  while (data.size() - pos >= 2) {
    ++pos;  // the tag
    std::size_t length = data[pos++];
    if (length & 0x80) {
      const std::size_t n = length & 0x7F;
      if (n == 0 || n > 4 || data.size() - pos < n) break;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[pos++];
    }
    if (data.size() - pos < length) break;
    pos += length;
    ++count;
  }
  return count;
}

}  // namespace

// Appends to `out` and keeps what it already holds. If a varbind turns out malformed, the entries
// decoded before it stay in `out`, possibly followed by the unfinished one.
void decode_varbind_list(ByteView content, std::vector<VarBind>& out) {
  out.reserve(out.size() + count_tlvs(content));
  BerReader list(content);
  while (!list.at_end()) {
    BerReader vb(list.read(tag::kSequence, "varbind").content);
    VarBind& b = out.emplace_back();
    b.oid = decode_oid(vb.read(tag::kOid, "varbind name").content);
    b.value = decode_value(vb.read());
    if (!vb.at_end()) throw BerError("varbind with trailing data");
  }
}

std::vector<VarBind> decode_varbind_list(ByteView content) {
  std::vector<VarBind> out;
  decode_varbind_list(content, out);
  return out;
}

}  // namespace corvantis::snmp
