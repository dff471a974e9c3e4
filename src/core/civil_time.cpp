/*
 * Renders a system-clock time as date and time text with six fractional digits and a
 * caller-supplied suffix. split_micros supplies the fields; years 0 to 9999 are written digit by
 * digit into a presized string, and other years go through snprintf, whose field width is a
 * minimum, not a limit.
 */
#include "core/civil_time.hpp"

#include <algorithm>
#include <cstdio>

namespace corvantis::civil {

namespace {

// Writes `value` as `width` decimal digits ending just before `end`.
void put_digits(char* end, unsigned long long value, int width) {
  // Fills from the right, so 7 with width 2 becomes "07"; digits beyond `width` would be dropped.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string format_micros(std::chrono::system_clock::time_point t, std::string_view suffix) {
  const auto c = split_micros(t);
  const int year = static_cast<int>(c.date.year());
  if (year >= 0 && year <= 9999) {
    // Every stored row's times pass through here: digits by hand, not through printf.
    std::string out(26 + suffix.size(), ' ');
    char* p = out.data();
    // Each pointer is one past its field's last digit: p + 4 fills positions 0 to 3, leaving 4 for
    // the separator.
    put_digits(p + 4, static_cast<unsigned>(year), 4);
    p[4] = '-';
    put_digits(p + 7, static_cast<unsigned>(c.date.month()), 2);
    p[7] = '-';
    put_digits(p + 10, static_cast<unsigned>(c.date.day()), 2);
    put_digits(p + 13, static_cast<unsigned long long>(c.time.hours().count()), 2);
    p[13] = ':';
    put_digits(p + 16, static_cast<unsigned long long>(c.time.minutes().count()), 2);
    p[16] = ':';
    put_digits(p + 19, static_cast<unsigned long long>(c.time.seconds().count()), 2);
    p[19] = '.';
    put_digits(p + 26, static_cast<unsigned long long>(c.time.subseconds().count()), 6);
    std::copy(suffix.begin(), suffix.end(), p + 26);
    return out;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(c.date.year()),
                        static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                        static_cast<int>(c.time.hours().count()), static_cast<int>(c.time.minutes().count()),
                        static_cast<int>(c.time.seconds().count()),
                        static_cast<long long>(c.time.subseconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  out += suffix;
  return out;
}

}  // namespace corvantis::civil
