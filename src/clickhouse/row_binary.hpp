// ClickHouse's RowBinary input format, for the column types the system writes: String (an
// unsigned LEB128 length and the bytes), Int64 and DateTime64(6) (little-endian).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvantis::clickhouse {

void append_leb128(std::string& out, std::uint64_t value);
void append_string(std::string& out, std::string_view text);
void append_int64(std::string& out, std::int64_t value);

// Microseconds since 1970-01-01T00:00:00 UTC: whole seconds (counted toward the past) times a
// million plus the sub-second nanoseconds divided by 1000, the rest dropped. Before 1970 that
// is the microsecond that contains the time, never one rounded up.
std::int64_t datetime64_micros(std::chrono::system_clock::time_point t) noexcept;
void append_datetime64_micros(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace corvantis::clickhouse
