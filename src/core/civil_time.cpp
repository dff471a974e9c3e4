#include "core/civil_time.hpp"

#include <cstdio>

namespace corvantis::civil {

std::string format_micros(std::chrono::system_clock::time_point t) {
  const auto c = split_micros(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(c.date.year()),
                        static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                        static_cast<int>(c.time.hours().count()), static_cast<int>(c.time.minutes().count()),
                        static_cast<int>(c.time.seconds().count()),
                        static_cast<long long>(c.time.subseconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace corvantis::civil
