// The CQL native protocol, version 4: frame headers, the primitive encodings, request bodies
// and the decoding of responses. Pure byte work, no I/O; the session drives it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "cql/value.hpp"

namespace corvantis::cql {

inline constexpr std::uint8_t kRequestVersion = 0x04;
inline constexpr std::uint8_t kResponseVersion = 0x84;
inline constexpr std::size_t kHeaderSize = 9;
// Bodies above this are refused: the server's own default frame limit is 256 MiB.
inline constexpr std::uint32_t kMaxBodySize = 256u * 1024u * 1024u;
// Version 4 gives the client the stream ids 0..32767; negative ids are server events.
inline constexpr std::int16_t kMaxStreamId = 32767;

enum class Opcode : std::uint8_t {
  Error = 0x00,
  Startup = 0x01,
  Ready = 0x02,
  Authenticate = 0x03,
  Options = 0x05,
  Supported = 0x06,
  Query = 0x07,
  Result = 0x08,
  Prepare = 0x09,
  Execute = 0x0A,
  Register = 0x0B,
  Event = 0x0C,
  Batch = 0x0D,
  AuthChallenge = 0x0E,
  AuthResponse = 0x0F,
  AuthSuccess = 0x10,
};

// Header flags.
inline constexpr std::uint8_t kFlagCompression = 0x01;
inline constexpr std::uint8_t kFlagTracing = 0x02;
inline constexpr std::uint8_t kFlagCustomPayload = 0x04;
inline constexpr std::uint8_t kFlagWarning = 0x08;

enum class Consistency : std::uint16_t {
  Any = 0x0000,
  One = 0x0001,
  Two = 0x0002,
  Three = 0x0003,
  Quorum = 0x0004,
  All = 0x0005,
  LocalQuorum = 0x0006,
  EachQuorum = 0x0007,
  Serial = 0x0008,
  LocalSerial = 0x0009,
  LocalOne = 0x000A,
};

// Query parameter flags.
inline constexpr std::uint8_t kQueryValues = 0x01;
inline constexpr std::uint8_t kQuerySkipMetadata = 0x02;
inline constexpr std::uint8_t kQueryPageSize = 0x04;
inline constexpr std::uint8_t kQueryPagingState = 0x08;
inline constexpr std::uint8_t kQuerySerialConsistency = 0x10;
inline constexpr std::uint8_t kQueryDefaultTimestamp = 0x20;
inline constexpr std::uint8_t kQueryNamedValues = 0x40;

struct FrameHeader {
  std::uint8_t version = kRequestVersion;
  std::uint8_t flags = 0;
  std::int16_t stream = 0;
  Opcode opcode = Opcode::Startup;
  std::uint32_t length = 0;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header);
// Reads a header; refuses a version byte other than `expected_version` and over-long bodies.
FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes,
                          std::uint8_t expected_version = kResponseVersion);

// A whole frame: header (with the body's length filled in) followed by the body.
std::vector<std::uint8_t> encode_frame(std::uint8_t version, std::uint8_t flags,
                                       std::int16_t stream, Opcode opcode,
                                       std::span<const std::uint8_t> body);

// Big-endian writer of the protocol's notations ([int], [short], [string], [bytes], ...).
class Writer {
 public:
  void byte(std::uint8_t v) { out_.push_back(v); }
  void int16(std::uint16_t v);
  void int32(std::int32_t v);
  void int64(std::int64_t v);
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void raw(std::string_view bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void string(std::string_view s);       // [short] length + bytes
  void long_string(std::string_view s);  // [int] length + bytes
  void bytes(std::span<const std::uint8_t> b);  // [int] length + bytes
  void null_bytes() { int32(-1); }
  void short_bytes(std::string_view b);  // [short] length + bytes
  void string_map(const std::vector<std::pair<std::string, std::string>>& map);
  // A bound value as [bytes]: its serialised form, or length -1 for null.
  void value(const Value& v);

  const std::vector<std::uint8_t>& data() const noexcept { return out_; }
  std::vector<std::uint8_t> take() noexcept { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// The serialised form of a non-null value (what goes inside [bytes]).
void serialize_value(const Value& v, Writer& out);

// Bounds-checked reader of the same notations; a short or malformed body throws
// corvantis::Error("malformed CQL frame: ...").
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t byte();
  std::uint16_t uint16();
  std::int32_t int32();
  std::int64_t int64();
  std::span<const std::uint8_t> take(std::size_t n);
  std::string string();
  std::string long_string();
  // [bytes]: none for a negative length.
  std::optional<std::span<const std::uint8_t>> bytes();
  std::string short_bytes();
  std::vector<std::string> string_list();
  std::vector<std::pair<std::string, std::string>> string_map();
  std::vector<std::pair<std::string, std::vector<std::string>>> string_multimap();
  void skip_bytes_map();

  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Column type option ids.
enum class TypeId : std::uint16_t {
  Custom = 0x0000,
  Ascii = 0x0001,
  Bigint = 0x0002,
  Blob = 0x0003,
  Boolean = 0x0004,
  Counter = 0x0005,
  Decimal = 0x0006,
  Double = 0x0007,
  Float = 0x0008,
  Int = 0x0009,
  Timestamp = 0x000B,
  Uuid = 0x000C,
  Varchar = 0x000D,
  Varint = 0x000E,
  Timeuuid = 0x000F,
  Inet = 0x0010,
  Date = 0x0011,
  Time = 0x0012,
  Smallint = 0x0013,
  Tinyint = 0x0014,
  List = 0x0020,
  Map = 0x0021,
  Set = 0x0022,
  Udt = 0x0030,
  Tuple = 0x0031,
};

// A column type: its id and, for collections, tuples and user types, the element types.
struct DataType {
  TypeId id = TypeId::Blob;
  std::vector<DataType> params;
  std::string custom_class;  // Custom only
  friend bool operator==(const DataType&, const DataType&) = default;
};

DataType read_type(Reader& in);
void write_type(const DataType& type, Writer& out);

// A cell of a result row. Types without a Value alternative of their own (decimal, varint,
// inet, date, time, tuples, user types, custom types) come back as their raw bytes in a Blob.
Value deserialize_value(const DataType& type, std::span<const std::uint8_t> bytes);

struct ColumnSpec {
  std::string keyspace;
  std::string table;
  std::string name;
  DataType type;
  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

struct Void {
  friend bool operator==(Void, Void) = default;
};

struct Rows {
  std::vector<ColumnSpec> columns;
  std::vector<std::vector<Value>> rows;
  // Present when the server has more rows: hand it back in QueryOptions for the next page.
  std::optional<std::string> paging_state;

  // The index of a column by name; throws corvantis::Error when there is none.
  std::size_t column_index(std::string_view name) const;
  const Value& at(std::size_t row, std::string_view column) const {
    return rows.at(row).at(column_index(column));
  }
};

struct SetKeyspace {
  std::string keyspace;
  friend bool operator==(const SetKeyspace&, const SetKeyspace&) = default;
};

struct SchemaChange {
  std::string change_type;  // CREATED, UPDATED, DROPPED
  std::string target;       // KEYSPACE, TABLE, TYPE, FUNCTION, AGGREGATE
  std::string keyspace;
  std::string name;  // empty for KEYSPACE
  std::vector<std::string> argument_types;  // FUNCTION and AGGREGATE
  friend bool operator==(const SchemaChange&, const SchemaChange&) = default;
};

struct PreparedResult {
  std::string id;
  std::vector<ColumnSpec> bind_columns;
  std::vector<std::uint16_t> partition_key_indexes;
  std::vector<ColumnSpec> result_columns;
};

using Result = std::variant<Void, Rows, SetKeyspace, SchemaChange>;

// An ERROR frame of the server. The message is "{server message} (CQL error 0x{code}: {name})"
// so the operator sees what the server said first.
class ServerError : public corvantis::Error {
 public:
  ServerError(std::int32_t code, std::string server_message);
  std::int32_t code() const noexcept { return code_; }
  const std::string& server_message() const noexcept { return server_message_; }

 private:
  std::int32_t code_;
  std::string server_message_;
};

inline constexpr std::int32_t kErrorUnprepared = 0x2500;
inline constexpr std::int32_t kErrorBadCredentials = 0x0100;

// "Server error", "Protocol error", ..., or "Unknown error".
std::string_view error_code_name(std::int32_t code) noexcept;

// Decodes the body of an ERROR frame into the error it reports.
ServerError decode_error(std::span<const std::uint8_t> body);

// Skips what the header flags put in front of a response body (tracing id, warnings, custom
// payload) and returns the warnings the server sent.
std::vector<std::string> skip_response_prefix(std::uint8_t flags, Reader& in);

// A RESULT body whose kind is Rows, Void, Set_keyspace or Schema_change.
Result decode_result(std::span<const std::uint8_t> body);
// A RESULT body of kind Prepared.
PreparedResult decode_prepared(std::span<const std::uint8_t> body);

// Options of QUERY and EXECUTE.
struct QueryOptions {
  Consistency consistency = Consistency::LocalOne;
  // Rows per page; none asks for every row in one answer.
  std::optional<std::int32_t> page_size;
  // The paging state of the previous page, to fetch the next one.
  std::optional<std::string> paging_state;
};

// Request bodies.
std::vector<std::uint8_t> startup_body();
std::vector<std::uint8_t> auth_response_body(std::string_view username, std::string_view password);
std::vector<std::uint8_t> query_body(std::string_view statement, const std::vector<Value>& values,
                                     const QueryOptions& options);
std::vector<std::uint8_t> prepare_body(std::string_view statement);
std::vector<std::uint8_t> execute_body(std::string_view prepared_id,
                                       const std::vector<Value>& values,
                                       const QueryOptions& options);

}  // namespace corvantis::cql
