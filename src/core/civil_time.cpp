#include "core/civil_time.hpp"

#include <cstdio>
#include <ctime>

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

LocalTime to_local_time(std::chrono::system_clock::time_point t) noexcept {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  LocalTime out;
  out.date = std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  return out;
}

}  // namespace corvantis::civil
