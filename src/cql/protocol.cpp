/*
 * Translates between CQL native protocol frames and C++ values, with no I/O of its own. Requests
 * are built in a Writer, whose bytes become the body that encode_frame puts a header in front of.
 * Replies go the other way: decode_header checks the header, and a Reader then walks the body,
 * checking each read against the bytes left. Reading moves the position on, so the decoders must
 * take the fields in wire order, even those they discard. The column types found in the metadata
 * then decide how each cell is decoded.
 */
#include "cql/protocol.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace corvantis::cql {

namespace {

[[noreturn]] void malformed(std::string_view what) {
  throw corvantis::Error(fmt::format("malformed CQL frame: {}", what));
}

// Reads sizeof(T) bytes, most significant first, whatever the host's byte order. It checks no
// length, so the caller must know the bytes are there. The value is built unsigned and converted
// last: FF FE becomes 0xFFFE, which is -2 as an int16_t.
template <class T>
T read_be(const std::uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | p[i]);
  return static_cast<T>(v);
}

template <class T>
void write_be(std::vector<std::uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  const U v = static_cast<U>(value);
  // The test runs before the decrement, so the body sees i from sizeof(T) - 1 down to 0. The
  // int32_t 258 is shifted by 24, 16, 8 and 0 and gives 00 00 01 02.
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies the bytes, so the string stays valid after the frame buffer is gone.
std::string to_string(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// ---- header and frame ----------------------------------------------------------------------

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = h.version;
  out[1] = h.flags;
  // Goes through the unsigned type so that a negative id keeps its bit pattern: -2 is sent as FF
  // FE.
  const auto stream = static_cast<std::uint16_t>(h.stream);
  out[2] = static_cast<std::uint8_t>(stream >> 8);
  out[3] = static_cast<std::uint8_t>(stream);
  out[4] = static_cast<std::uint8_t>(h.opcode);
  out[5] = static_cast<std::uint8_t>(h.length >> 24);
  out[6] = static_cast<std::uint8_t>(h.length >> 16);
  out[7] = static_cast<std::uint8_t>(h.length >> 8);
  out[8] = static_cast<std::uint8_t>(h.length);
  return out;
}

FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> b,
                          std::uint8_t expected_version) {
  FrameHeader h;
  h.version = b[0];
  // Checked first, because the bytes after it have this layout only if the version is the expected
  // one.
  if (h.version != expected_version) {
    throw corvantis::Error(fmt::format(
        "unsupported CQL protocol version byte 0x{:02x} (expected 0x{:02x}); the server must "
        "speak native protocol v4",
        h.version, expected_version));
  }
  h.flags = b[1];
  // Signed, since the protocol uses negative stream ids for messages the server starts itself.
  h.stream = read_be<std::int16_t>(&b[2]);
  h.opcode = static_cast<Opcode>(b[4]);
  h.length = read_be<std::uint32_t>(&b[5]);
  // Refused while just the header is known, so a caller can size its body buffer by length without
  // going beyond kMaxBodySize.
  if (h.length > kMaxBodySize) {
    malformed(fmt::format("body of {} bytes exceeds the limit of {}", h.length, kMaxBodySize));
  }
  return h;
}

std::vector<std::uint8_t> encode_frame(std::uint8_t version, std::uint8_t flags,
                                       std::int16_t stream, Opcode opcode,
                                       std::span<const std::uint8_t> body) {
  // Requests keep to the same limit that decode_header sets for replies.
  if (body.size() > kMaxBodySize) {
    throw corvantis::Error(
        fmt::format("CQL request of {} bytes exceeds the frame limit of {}", body.size(),
                    kMaxBodySize));
  }
  const auto header = encode_header(FrameHeader{version, flags, stream, opcode,
                                                static_cast<std::uint32_t>(body.size())});
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- writer ----------------------------------------------------------------------------------

void Writer::int16(std::uint16_t v) { write_be(out_, v); }
void Writer::int32(std::int32_t v) { write_be(out_, v); }
void Writer::int64(std::int64_t v) { write_be(out_, v); }

// The length prefix has 16 bits and counts bytes, not characters: 65535 bytes still fit, and an
// "é" in UTF-8 uses two of them.
void Writer::string(std::string_view s) {
  if (s.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw corvantis::Error(fmt::format("CQL [string] of {} bytes is too long", s.size()));
  }
  int16(static_cast<std::uint16_t>(s.size()));
  raw(s);
}

void Writer::long_string(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw corvantis::Error("CQL [long string] is too long");
  }
  int32(static_cast<std::int32_t>(s.size()));
  raw(s);
}

// An empty span is written as length 0, which keeps it apart from null with its length of -1.
void Writer::bytes(std::span<const std::uint8_t> b) {
  if (b.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw corvantis::Error("CQL [bytes] value is too long");
  }
  int32(static_cast<std::int32_t>(b.size()));
  raw(b);
}

// Has the same wire form as a string, a 16-bit length and the bytes. The content is not
// interpreted, so it may hold NUL bytes.
void Writer::short_bytes(std::string_view b) { string(b); }

void Writer::string_map(const std::vector<std::pair<std::string, std::string>>& map) {
  int16(static_cast<std::uint16_t>(map.size()));
  for (const auto& [k, v] : map) {
    string(k);
    string(v);
  }
}

void Writer::value(const Value& v) {
  if (v.is_null()) {
    null_bytes();
    return;
  }
  // Reserve the length, serialise in place, then fill the length in: no scratch buffer per
  // value (collections would otherwise copy every element twice).
  const auto at = out_.size();
  // The place is kept as an index, not a pointer, because the buffer may move while the value is
  // appended.
  int32(0);
  serialize_value(v, *this);
  // Counts what follows the 4-byte length: if `at` is 10 and a bigint was written, the buffer now
  // ends at 22 and n is 8.
  const auto n = out_.size() - at - 4;
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw corvantis::Error("CQL [bytes] value is too long");
  }
  for (int i = 0; i < 4; ++i) out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
}

namespace {

// Writes the element count, then each element with its own length through Writer::value, which
// comes back here for nested collections. A list of the two int32_t values 1 and 2 takes 4 + 2 *
// (4 + 4) = 20 bytes.
void serialize_elements(const std::vector<Value>& items, Writer& out) {
  out.int32(static_cast<std::int32_t>(items.size()));
  for (const auto& item : items) {
    if (item.is_null()) {
      throw corvantis::Error("a CQL collection cannot contain null");
    }
    out.value(item);
  }
}

}  // namespace

// Writes the content without its length, which Writer::value adds around it. The width follows the
// C++ type held, not the column: the same number takes 8 bytes as int64_t and 4 as int32_t, so the
// caller must choose the one the column expects.
void serialize_value(const Value& v, Writer& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          // Nothing: the caller writes null as a length of -1.
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.raw(std::string_view(x));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.int64(x);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.int32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // The bit pattern is sent as a big-endian integer, not a converted number: 1.0 starts
          // with the bytes 3F F0.
          out.int64(std::bit_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.byte(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          // The bare tick count goes on the wire, where CQL expects milliseconds since the Unix
          // epoch, so this relies on Timestamp ticking in milliseconds.
          out.int64(x.time_since_epoch().count());
        } else if constexpr (std::is_same_v<T, boost::uuids::uuid>) {
          out.raw(std::span<const std::uint8_t>(x.data, 16));
        } else if constexpr (std::is_same_v<T, Blob>) {
          out.raw(x.bytes);
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Set>) {
          serialize_elements(x.items, out);
        } else if constexpr (std::is_same_v<T, Map>) {
          // Counts pairs, not cells: a map with one entry is written as 1, followed by two values
          // with their lengths.
          out.int32(static_cast<std::int32_t>(x.entries.size()));
          for (const auto& [key, value] : x.entries) {
            if (key.is_null()) throw corvantis::Error("a CQL map key cannot be null");
            out.value(key);
            out.value(value);
          }
        }
      },
      v.data);
}

// ---- reader ----------------------------------------------------------------------------------

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  // Compares n with what is left instead of adding it to pos_, so a huge n cannot wrap around.
  // When this throws, the position has not moved.
  if (n > remaining()) {
    malformed(fmt::format("needed {} bytes at offset {}, {} left", n, pos_, remaining()));
  }
  // The result is a view into the frame, not a copy, and must not be used after the frame's bytes
  // are gone.
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t Reader::byte() { return take(1)[0]; }
std::uint16_t Reader::uint16() { return read_be<std::uint16_t>(take(2).data()); }
std::int32_t Reader::int32() { return read_be<std::int32_t>(take(4).data()); }
std::int64_t Reader::int64() { return read_be<std::int64_t>(take(8).data()); }

std::string Reader::string() { return to_string(take(uint16())); }

std::string Reader::long_string() {
  const auto n = int32();
  // Checked before the cast, since -1 would turn into a huge size_t and be reported as missing
  // bytes.
  if (n < 0) malformed("negative [long string] length");
  return to_string(take(static_cast<std::size_t>(n)));
}

std::optional<std::span<const std::uint8_t>> Reader::bytes() {
  const auto n = int32();
  // Each negative length is read as null. Length 0 goes on to take and gives an empty span, so an
  // empty value and null stay distinct.
  if (n < 0) return std::nullopt;
  return take(static_cast<std::size_t>(n));
}

std::string Reader::short_bytes() { return to_string(take(uint16())); }

std::vector<std::string> Reader::string_list() {
  const auto n = uint16();
  std::vector<std::string> out;
  // The count has 16 bits, so this reserves at most 65535 entries whatever the frame claims.
  out.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) out.push_back(string());
  return out;
}

std::vector<std::pair<std::string, std::string>> Reader::string_map() {
  const auto n = uint16();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    // Key and value are read in separate statements, because function arguments have no fixed
    // evaluation order and the key comes first on the wire.
    auto k = string();
    auto v = string();
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Reader::string_multimap() {
  const auto n = uint16();
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    auto k = string();
    auto v = string_list();
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// Reads the entries just to move past them; a truncated map still throws.
void Reader::skip_bytes_map() {
  const auto n = uint16();
  for (std::uint16_t i = 0; i < n; ++i) {
    string();
    bytes();
  }
}

// ---- types and values ------------------------------------------------------------------------

namespace {
// Nesting of collection, tuple and user types; a hostile frame must not exhaust the stack.
constexpr int kMaxTypeDepth = 32;

// Reads one type description and, by recursion, those nested in it, leaving the reader right
// behind them. For map<int, list<text>> it meets the ids Map, Int, List and Varchar in a row, at
// depths 0, 1, 1 and 2.
DataType read_type_at(Reader& in, int depth) {
  // The outermost type has depth 0, so depth 32 is still accepted and 33 is refused.
  if (depth > kMaxTypeDepth) malformed("column type nested too deeply");
  DataType t;
  t.id = static_cast<TypeId>(in.uint16());
  switch (t.id) {
    case TypeId::Custom:
      t.custom_class = in.string();
      break;
    case TypeId::List:
    case TypeId::Set:
      t.params.push_back(read_type_at(in, depth + 1));
      break;
    case TypeId::Map:
      t.params.push_back(read_type_at(in, depth + 1));
      t.params.push_back(read_type_at(in, depth + 1));
      break;
    case TypeId::Udt: {
      // The names are not kept, but they must be read to reach the field types behind them.
      in.string();  // keyspace
      in.string();  // type name
      const auto n = in.uint16();
      for (std::uint16_t i = 0; i < n; ++i) {
        in.string();  // field name
        t.params.push_back(read_type_at(in, depth + 1));
      }
      break;
    }
    case TypeId::Tuple: {
      const auto n = in.uint16();
      for (std::uint16_t i = 0; i < n; ++i) t.params.push_back(read_type_at(in, depth + 1));
      break;
    }
    case TypeId::Ascii: case TypeId::Bigint: case TypeId::Blob: case TypeId::Boolean:
    case TypeId::Counter: case TypeId::Decimal: case TypeId::Double: case TypeId::Float:
    case TypeId::Int: case TypeId::Timestamp: case TypeId::Uuid: case TypeId::Varchar:
    case TypeId::Varint: case TypeId::Timeuuid: case TypeId::Inet: case TypeId::Date:
    case TypeId::Time: case TypeId::Smallint: case TypeId::Tinyint:
      break;
    default:
      // An unknown id cannot be skipped: nothing tells how long its description is, and whatever
      // follows would be misread.
      malformed(fmt::format("unknown column type 0x{:04x}", static_cast<unsigned>(t.id)));
  }
  return t;
}

// Stands in for the length check that read_be lacks, so it must come before each fixed-width read.
// The match is exact: an int of zero bytes is refused as well as one of five.
void expect_size(std::span<const std::uint8_t> bytes, std::size_t n, std::string_view type) {
  if (bytes.size() != n) {
    malformed(fmt::format("{} value of {} bytes, expected {}", type, bytes.size(), n));
  }
}

// Declared ahead because read_elements and deserialize_at call each other.
Value deserialize_at(const DataType& type, std::span<const std::uint8_t> b, int depth);

std::vector<Value> read_elements(const DataType& element, std::span<const std::uint8_t> b,
                                 int depth) {
  Reader in(b);
  const auto n = in.int32();
  if (n < 0) malformed("negative collection size");
  std::vector<Value> out;
  // Each element takes at least its 4-byte length: never reserve more than the bytes allow.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), in.remaining() / 4));
  // Runs to the claimed count, not the reserved one; if the bytes end sooner, in.bytes() throws at
  // the first missing element.
  for (std::int32_t i = 0; i < n; ++i) {
    auto cell = in.bytes();
    out.push_back(cell ? deserialize_at(element, *cell, depth + 1) : Value{});
  }
  return out;
}

Value deserialize_at(const DataType& type, std::span<const std::uint8_t> b, int depth) {
  // Types from read_type already keep this limit; the check here covers a DataType that was built
  // another way.
  if (depth > kMaxTypeDepth) malformed("value nested too deeply");
  switch (type.id) {
    case TypeId::Ascii:
    case TypeId::Varchar:
      return Value(to_string(b));
    case TypeId::Bigint:
    case TypeId::Counter:
      expect_size(b, 8, "bigint");
      return Value(read_be<std::int64_t>(b.data()));
    case TypeId::Int:
      expect_size(b, 4, "int");
      return Value(read_be<std::int32_t>(b.data()));
    case TypeId::Smallint:
      expect_size(b, 2, "smallint");
      // Goes through the signed 16-bit type before widening, so FF FF becomes -1 and not 65535.
      // Tinyint below does the same with int8_t.
      return Value(static_cast<std::int32_t>(read_be<std::int16_t>(b.data())));
    case TypeId::Tinyint:
      expect_size(b, 1, "tinyint");
      return Value(static_cast<std::int32_t>(static_cast<std::int8_t>(b[0])));
    case TypeId::Double:
      expect_size(b, 8, "double");
      return Value(std::bit_cast<double>(read_be<std::int64_t>(b.data())));
    case TypeId::Float:
      expect_size(b, 4, "float");
      // The four bytes must first be taken as a float and then widened: 3F 80 00 00 gives 1.0. The
      // widening loses nothing.
      return Value(static_cast<double>(std::bit_cast<float>(read_be<std::int32_t>(b.data()))));
    case TypeId::Boolean:
      expect_size(b, 1, "boolean");
      return Value(b[0] != 0);
    case TypeId::Timestamp:
      expect_size(b, 8, "timestamp");
      return Value(Timestamp(std::chrono::milliseconds(read_be<std::int64_t>(b.data()))));
    case TypeId::Uuid:
    case TypeId::Timeuuid: {
      expect_size(b, 16, "uuid");
      boost::uuids::uuid u{};
      // A uuid is a plain sequence of 16 bytes on both sides, so there is no byte order to swap.
      std::memcpy(u.data, b.data(), 16);
      return Value(u);
    }
    case TypeId::List:
      // read_type gives a list or set exactly one parameter. For a type built without it, at()
      // throws std::out_of_range rather than reading past the end.
      return Value(List{read_elements(type.params.at(0), b, depth)});
    case TypeId::Set:
      return Value(Set{read_elements(type.params.at(0), b, depth)});
    case TypeId::Map: {
      Reader in(b);
      const auto n = in.int32();
      if (n < 0) malformed("negative map size");
      Map m;
      // A pair takes at least two 4-byte lengths: with 80 bytes left, at most 10 entries are
      // reserved, whatever n says.
      m.entries.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), in.remaining() / 8));
      for (std::int32_t i = 0; i < n; ++i) {
        auto k = in.bytes();
        auto v = in.bytes();
        m.entries.emplace_back(k ? deserialize_at(type.params.at(0), *k, depth + 1) : Value{},
                               v ? deserialize_at(type.params.at(1), *v, depth + 1) : Value{});
      }
      return Value(std::move(m));
    }
    default:
      // Types not decoded here, such as decimal, varint, inet, date, tuples and user types, keep
      // their raw bytes, so a column of such a type does not fail the whole result.
      return Value(Blob{std::vector<std::uint8_t>(b.begin(), b.end())});
  }
}

}  // namespace

DataType read_type(Reader& in) { return read_type_at(in, 0); }

void write_type(const DataType& type, Writer& out) {
  out.int16(static_cast<std::uint16_t>(type.id));
  if (type.id == TypeId::Custom) {
    out.string(type.custom_class);
  } else if (type.id == TypeId::Tuple) {
    // A tuple needs its count because the number of its members varies. For the types in the last
    // branch the id alone fixes the number, and scalar types from read_type have no parameters to
    // write.
    out.int16(static_cast<std::uint16_t>(type.params.size()));
    for (const auto& p : type.params) write_type(p, out);
  } else if (type.id == TypeId::Udt) {
    // read_type drops the type's and the fields' names, so a DataType does not hold what a full
    // description needs.
    throw corvantis::Error("writing user-defined type specs is not supported");
  } else {
    for (const auto& p : type.params) write_type(p, out);
  }
}

Value deserialize_value(const DataType& type, std::span<const std::uint8_t> bytes) {
  return deserialize_at(type, bytes, 0);
}

// Searches from the front on each call and matches the exact spelling; with duplicate names the
// first column wins. In a loop over rows, look the index up once beforehand.
std::size_t Rows::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  throw corvantis::Error(fmt::format("result has no column \"{}\"", name));
}

// ---- errors ----------------------------------------------------------------------------------

std::string_view error_code_name(std::int32_t code) noexcept {
  // The names are string literals, so the returned view stays valid for the whole run.
  switch (code) {
    case 0x0000: return "Server error";
    case 0x000A: return "Protocol error";
    case 0x0100: return "Bad credentials";
    case 0x1000: return "Unavailable exception";
    case 0x1001: return "Overloaded";
    case 0x1002: return "Is_bootstrapping";
    case 0x1003: return "Truncate_error";
    case 0x1100: return "Write_timeout";
    case 0x1200: return "Read_timeout";
    case 0x1300: return "Read_failure";
    case 0x1400: return "Function_failure";
    case 0x1500: return "Write_failure";
    case 0x2000: return "Syntax_error";
    case 0x2100: return "Unauthorized";
    case 0x2200: return "Invalid";
    case 0x2300: return "Config_error";
    case 0x2400: return "Already_exists";
    case 0x2500: return "Unprepared";
    default: return "Unknown error";
  }
}

// The base class is initialised first and formats its text from server_message, before the last
// initialiser moves that string away. The cast to unsigned keeps a minus sign out of the hex code.
ServerError::ServerError(std::int32_t code, std::string server_message)
    : corvantis::Error(fmt::format("{} (CQL error 0x{:04x}: {})", server_message,
                                   static_cast<std::uint32_t>(code), error_code_name(code))),
      code_(code),
      server_message_(std::move(server_message)) {}

// The body must start at the error code, so what skip_response_prefix consumes has to be gone
// already.
ServerError decode_error(std::span<const std::uint8_t> body) {
  Reader in(body);
  const auto code = in.int32();
  auto message = in.string();
  // The extra fields that follow for some codes (consistency, replica counts, ...) add
  // nothing the operator needs beyond the server's message.
  return ServerError(code, std::move(message));
}

// Reads the optional parts in front of a response body and leaves the reader at the message
// itself. Their order is fixed by the protocol: tracing id, warnings, custom payload. Swapping two
// of these lines would misread frames that carry both parts.
std::vector<std::string> skip_response_prefix(std::uint8_t flags, Reader& in) {
  std::vector<std::string> warnings;
  // The tracing id is a uuid of 16 bytes and is dropped.
  if (flags & kFlagTracing) in.take(16);
  if (flags & kFlagWarning) warnings = in.string_list();
  if (flags & kFlagCustomPayload) in.skip_bytes_map();
  return warnings;
}

// ---- results ---------------------------------------------------------------------------------

namespace {

constexpr std::int32_t kResultVoid = 0x0001;
constexpr std::int32_t kResultRows = 0x0002;
constexpr std::int32_t kResultSetKeyspace = 0x0003;
constexpr std::int32_t kResultPrepared = 0x0004;
constexpr std::int32_t kResultSchemaChange = 0x0005;

constexpr std::int32_t kMetaGlobalTablesSpec = 0x0001;
constexpr std::int32_t kMetaHasMorePages = 0x0002;
constexpr std::int32_t kMetaNoMetadata = 0x0004;

// Refuses negative counts, so the later casts to size_t keep their value. It sets no upper limit:
// the callers bound what they reserve, and reading past the body throws.
std::int32_t count(Reader& in, std::string_view what) {
  const auto n = in.int32();
  if (n < 0) malformed(fmt::format("negative {}", what));
  return n;
}

std::vector<ColumnSpec> read_column_specs(Reader& in, std::int32_t flags, std::int32_t n) {
  std::string g_keyspace, g_table;
  // With this flag one keyspace and table stand ahead of the columns and are copied into each;
  // without it every column brings its own pair.
  if (flags & kMetaGlobalTablesSpec) {
    g_keyspace = in.string();
    g_table = in.string();
  }
  std::vector<ColumnSpec> cols;
  // A column takes at least 4 bytes, 2 for the length of its name and 2 for its type id.
  cols.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), in.remaining() / 4));
  for (std::int32_t i = 0; i < n; ++i) {
    ColumnSpec c;
    if (flags & kMetaGlobalTablesSpec) {
      c.keyspace = g_keyspace;
      c.table = g_table;
    } else {
      c.keyspace = in.string();
      c.table = in.string();
    }
    c.name = in.string();
    c.type = read_type(in);
    cols.push_back(std::move(c));
  }
  return cols;
}

// Rows metadata: flags, column count, optional paging state, optional column specs.
std::vector<ColumnSpec> read_rows_metadata(Reader& in, std::optional<std::string>* paging_state,
                                           std::int32_t* column_count) {
  const auto flags = in.int32();
  const auto n = count(in, "column count");
  *column_count = n;
  if (flags & kMetaHasMorePages) {
    // Read even when the caller passes no paging_state, because the column specs come after it.
    auto state = in.bytes();
    if (paging_state && state) *paging_state = to_string(*state);
  }
  // The column count has been stored by now, so the caller can tell left-out specs from a result
  // without columns.
  if (flags & kMetaNoMetadata) return {};
  return read_column_specs(in, flags, n);
}

Rows read_rows(Reader& in) {
  Rows rows;
  std::int32_t ncols = 0;
  rows.columns = read_rows_metadata(in, &rows.paging_state, &ncols);
  if (rows.columns.empty() && ncols > 0) {
    // We never ask the server to skip metadata, so rows without it cannot be decoded.
    malformed("rows without column metadata");
  }
  const auto nrows = count(in, "row count");
  // Every cell takes at least its 4-byte length, and rows without columns do not exist: a
  // count the body cannot hold would only make us loop (or allocate) for nothing.
  if (nrows > 0 && (ncols == 0 || static_cast<std::uint64_t>(nrows) * 4u *
                                          static_cast<std::uint64_t>(ncols) >
                                      in.remaining())) {
    // Ten rows of three columns, for example, need at least 120 bytes. The product is taken in 64
    // bits, where even two counts of 2^31 - 1 times 4 stay below 2^64.
    malformed(fmt::format("{} rows of {} columns do not fit in {} bytes", nrows, ncols,
                          in.remaining()));
  }
  // ncols may still be 0 here when there are no rows, hence the max that keeps the divisor from
  // being 0.
  rows.rows.reserve(std::min<std::size_t>(static_cast<std::size_t>(nrows),
                                          in.remaining() / (4 * std::max<std::size_t>(1, ncols))));
  for (std::int32_t r = 0; r < nrows; ++r) {
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(ncols));
    for (std::int32_t c = 0; c < ncols; ++c) {
      auto cell = in.bytes();
      if (!cell) {
        // A null cell becomes a default Value without a look at its type, which keeps the row at
        // ncols cells.
        row.emplace_back();
        continue;
      }
      // A malformed cell names its column, so a bad row can be traced to what holds it.
      const auto& column = rows.columns[static_cast<std::size_t>(c)];
      try {
        row.push_back(deserialize_value(column.type, *cell));
      } catch (const corvantis::Error& e) {
        throw corvantis::Error(fmt::format("column \"{}\": {}", column.name, e.message()));
      }
    }
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

SchemaChange read_schema_change(Reader& in) {
  SchemaChange sc;
  sc.change_type = in.string();
  sc.target = in.string();
  sc.keyspace = in.string();
  // How many fields follow depends on the target: a keyspace change ends here, one of a table adds
  // its name, and one of a function or aggregate adds the argument types too.
  if (sc.target != "KEYSPACE") {
    sc.name = in.string();
    if (sc.target == "FUNCTION" || sc.target == "AGGREGATE") sc.argument_types = in.string_list();
  }
  return sc;
}

}  // namespace

Result decode_result(std::span<const std::uint8_t> body) {
  Reader in(body);
  const auto kind = in.int32();
  switch (kind) {
    case kResultVoid:
      return Void{};
    case kResultRows:
      return read_rows(in);
    case kResultSetKeyspace:
      return SetKeyspace{in.string()};
    case kResultSchemaChange:
      return read_schema_change(in);
    case kResultPrepared:
      // Prepared replies have their own decoder, decode_prepared. malformed does not return, so
      // this case cannot fall into the next.
      malformed("unexpected Prepared result");
    default:
      malformed(fmt::format("unknown result kind 0x{:04x}", static_cast<std::uint32_t>(kind)));
  }
}

PreparedResult decode_prepared(std::span<const std::uint8_t> body) {
  Reader in(body);
  const auto kind = in.int32();
  if (kind != kResultPrepared) {
    malformed(fmt::format("expected a Prepared result, got kind 0x{:04x}",
                          static_cast<std::uint32_t>(kind)));
  }
  PreparedResult p;
  p.id = in.short_bytes();
  const auto flags = in.int32();
  const auto n = count(in, "bind column count");
  const auto pk_count = count(in, "partition key count");
  // Nothing is reserved for the claimed count; a count that is too large ends when uint16() runs
  // out of bytes. The indexes come before the column specs on the wire.
  for (std::int32_t i = 0; i < pk_count; ++i) p.partition_key_indexes.push_back(in.uint16());
  p.bind_columns = read_column_specs(in, flags, n);
  std::int32_t ncols = 0;
  // The description of the rows follows that of the bind markers. No paging state is wanted here,
  // and ncols is needed just for the call.
  p.result_columns = read_rows_metadata(in, nullptr, &ncols);
  return p;
}

// ---- requests --------------------------------------------------------------------------------

std::vector<std::uint8_t> startup_body() {
  Writer w;
  // CQL_VERSION is the one option the protocol demands. No compression is asked for, so bodies
  // travel as they are.
  w.string_map({{"CQL_VERSION", "3.0.0"}});
  return w.take();
}

std::vector<std::uint8_t> auth_response_body(std::string_view username, std::string_view password) {
  // The password authenticator's SASL PLAIN token: NUL, user name, NUL, password.
  Writer token;
  token.byte(0);
  token.raw(username);
  token.byte(0);
  token.raw(password);
  Writer w;
  // The token goes out as one [bytes] value: for user "u" and password "p" the body is 00 00 00 04
  // 00 75 00 70.
  w.bytes(token.data());
  return w.take();
}

namespace {

void write_parameters(Writer& w, const std::vector<Value>& values, const QueryOptions& o) {
  w.int16(static_cast<std::uint16_t>(o.consistency));
  // The flags byte precedes the fields it announces, so it is worked out from the same conditions
  // that guard the writes below. Changing a condition in one place alone, or the order of the
  // fields, would make the server misread the rest.
  std::uint8_t flags = 0;
  if (!values.empty()) flags |= kQueryValues;
  if (o.page_size) flags |= kQueryPageSize;
  if (o.paging_state) flags |= kQueryPagingState;
  w.byte(flags);
  if (!values.empty()) {
    // The count on the wire has 16 bits, so a longer list must be refused before the cast cuts it
    // down.
    if (values.size() > std::numeric_limits<std::uint16_t>::max()) {
      throw corvantis::Error(fmt::format("{} bound values exceed the limit of 65535", values.size()));
    }
    w.int16(static_cast<std::uint16_t>(values.size()));
    for (const auto& v : values) w.value(v);
  }
  if (o.page_size) w.int32(*o.page_size);
  // The state from an earlier page is sent back byte for byte, without being interpreted.
  if (o.paging_state) {
    w.bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(o.paging_state->data()), o.paging_state->size()));
  }
}

}  // namespace

std::vector<std::uint8_t> query_body(std::string_view statement, const std::vector<Value>& values,
                                     const QueryOptions& options) {
  Writer w;
  w.long_string(statement);
  write_parameters(w, values, options);
  return w.take();
}

std::vector<std::uint8_t> prepare_body(std::string_view statement) {
  Writer w;
  w.long_string(statement);
  return w.take();
}

// Differs from query_body just in the start: the id from decode_prepared, with its 16-bit length,
// replaces the statement text. Values are sent without names, so they must be in the order of the
// bind columns.
std::vector<std::uint8_t> execute_body(std::string_view prepared_id,
                                       const std::vector<Value>& values,
                                       const QueryOptions& options) {
  Writer w;
  w.short_bytes(prepared_id);
  write_parameters(w, values, options);
  return w.take();
}

}  // namespace corvantis::cql
