// Durations from the unsigned counts that settings, profiles and payloads carry. Such a count may
// be any 64-bit value an operator typed, so it never becomes a duration unchecked: either it is
// held within the bounds the caller means (`duration_within`), or it saturates at the longest
// duration of the result type (`saturating_duration`). Plain functions; safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace corvantis {

// `count` units of `Unit`, held between `low` and `high` units (`high` must fit in `Unit`).
template <class Unit>
constexpr Unit duration_within(std::uint64_t count, std::uint64_t low, std::uint64_t high) noexcept {
  return Unit(static_cast<typename Unit::rep>(std::clamp(count, low, high)));
}

// `count` units of `Unit` as a `Result`, or `Result::max()` where it does not fit.
template <class Result, class Unit = Result>
constexpr Result saturating_duration(std::uint64_t count) noexcept {
  constexpr auto per = std::chrono::duration_cast<Result>(Unit(1)).count();
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<typename Result::rep>::max() / per);
  if (count > most) return Result::max();
  return Result(static_cast<typename Result::rep>(count) * per);
}

// Whole milliseconds since `start` on the steady clock, never negative.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace corvantis
