// Feeds arbitrary response bodies to every CQL decoder the client runs on what a server sends:
// the header, the flag prefix, results of every kind, prepared results and errors, and the
// typed row reader over any rows result (by position and by name). Anything may be refused
// with corvantis::Error; nothing may read out of bounds or crash.
#include <cstddef>
#include <cstdint>

#include "cql/protocol.hpp"
#include "cql/row_reader.hpp"

namespace {

// A record using every member kind the reader knows, required and optional.
struct FuzzRow {
  boost::uuids::uuid id{};
  std::string name;
  std::optional<std::string> note;
  corvantis::cql::Timestamp at{};
  std::optional<corvantis::cql::Timestamp> until;
  std::optional<bool> flag;
  std::optional<std::int32_t> count;
  std::int64_t size = 0;
  std::optional<corvantis::cql::Blob> data;
};

}  // namespace

template <>
struct corvantis::cql::RowDescription<FuzzRow> {
  static constexpr std::string_view name = "FuzzRow";
  static constexpr auto fields =
      std::tuple{column("id", &FuzzRow::id),       column("name", &FuzzRow::name),   column("note", &FuzzRow::note),
                 column("at", &FuzzRow::at),       column("until", &FuzzRow::until), column("flag", &FuzzRow::flag),
                 column("count", &FuzzRow::count), column("size", &FuzzRow::size),   column("data", &FuzzRow::data)};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::cql;
  const std::span<const std::uint8_t> in(data, size);
  if (size >= kHeaderSize) {
    try {
      (void)decode_header(std::span<const std::uint8_t, kHeaderSize>(data, kHeaderSize));
    } catch (const corvantis::Error&) {
    }
  }
  try {
    Reader r(in);
    (void)skip_response_prefix(size > 0 ? data[0] : 0, r);
    (void)decode_result(r.rest());
  } catch (const corvantis::Error&) {
  }
  try {
    auto result = decode_result(in);
    if (auto* rows = std::get_if<Rows>(&result)) {
      Rows copy = *rows;
      try {
        (void)decode_rows<FuzzRow>(copy, ColumnMatch::InOrder);
      } catch (const corvantis::Error&) {
      }
      (void)decode_rows<FuzzRow>(*rows, ColumnMatch::ByName);
    }
  } catch (const corvantis::Error&) {
  }
  try {
    (void)decode_prepared(in);
  } catch (const corvantis::Error&) {
  }
  try {
    (void)decode_error(in);
  } catch (const corvantis::Error&) {
  }
  return 0;
}
