// UTC time points and their civil (proleptic Gregorian) calendar fields: splitting a time
// into date and time of day, joining fields back, and the "YYYY-MM-DD HH:MM:SS.ffffff" text
// that SQL databases and ClickHouse read. Plain functions without state, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvantis::civil {

// A time split into its date and its time of day, at the precision of `Duration`. Times
// before 1970 split as well: the time of day is never negative.
template <class Duration>
struct CivilTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<Duration> time;
};

template <class Duration>
CivilTime<Duration> split(std::chrono::sys_time<Duration> t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss<Duration>{t - day}};
}

// A time cut down (towards the past) to whole microseconds, then split.
inline CivilTime<std::chrono::microseconds> split_micros(std::chrono::system_clock::time_point t) {
  return split(std::chrono::floor<std::chrono::microseconds>(t));
}

// The time at the start of a second given by its fields; the date must be valid
// (`year_month_day::ok()`). A second of 60 is the first second of the next minute.
inline std::chrono::sys_seconds join(std::chrono::year_month_day date, int hour, int minute, int second) {
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

// "YYYY-MM-DD HH:MM:SS.ffffff": the time cut down to whole microseconds, with no zone, followed
// by `suffix`. A year beyond four digits keeps all of them.
std::string format_micros(std::chrono::system_clock::time_point t, std::string_view suffix = {});

}  // namespace corvantis::civil
