/*
 * Appends values to a byte string in RowBinary form. The string and timestamp writers build on the
 * LEB128 and Int64 ones, and each call adds to what `out` already holds.
 */
#include "clickhouse/row_binary.hpp"

namespace corvantis::clickhouse {

void append_leb128(std::string& out, std::uint64_t value) {
  // Being a do-while, it writes one byte even for 0. For 300 the low seven bits give 0x2C, sent as
  // 0xAC because more follows, then 0x02.
  do {
    auto byte = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
}

void append_string(std::string& out, std::string_view text) {
  append_leb128(out, text.size());
  out.append(text);
}

void append_int64(std::string& out, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::int64_t datetime64_micros(std::chrono::system_clock::time_point t) noexcept {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto sub_ns = duration_cast<nanoseconds>(t - seconds).count();  // 0 .. 999999999
  return seconds.time_since_epoch().count() * 1'000'000 + sub_ns / 1000;
}

void append_datetime64_micros(std::string& out, std::chrono::system_clock::time_point t) {
  append_int64(out, datetime64_micros(t));
}

}  // namespace corvantis::clickhouse
