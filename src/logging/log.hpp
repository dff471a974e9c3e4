// Structured log events: a level, a target naming the module that logs, a message and typed
// named fields. Every module logs through the macros below; the outputs (console, dashboard
// buffer, stored log, file) are installed once at start-up, and until then events go to the
// console at info level.
//
//   CORVANTIS_LOG_WARN("corvantis_snmp::client", "poll failed",
//                      field("device_id", id), field("ip", ip), field("error", err));
//
// A call whose level no output enables costs one relaxed atomic load: the message and field
// expressions are not evaluated, nothing is formatted or allocated.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/secret_text.hpp"

namespace corvantis::logging {

// Ordered from most to least severe; the numeric value is the verbosity a filter compares.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level) noexcept;

// The SQL access layer logs under targets starting with this one (every statement it executes
// included); the dashboard and stored-log outputs switch it off so a log database never
// records its own writes.
inline constexpr std::string_view kSqlTarget = "corvantis_sql";

// Field values. Text is taken unchanged by the outputs; every other kind is rendered to text
// (see render()). A borrowed Text or Bytes must outlive the log call, which the macros
// guarantee for temporaries written inside the call.
struct Text {
  std::string_view value;
};
struct OwnedText {
  std::string value;
};
// A value already rendered to its display text (errors, displayable values, debug forms).
struct Rendered {
  std::string value;
};
struct Bytes {
  std::span<const std::uint8_t> value;
};

using FieldValue =
    std::variant<bool, std::int64_t, std::uint64_t, double, Text, OwnedText, Rendered, Bytes>;

struct Field {
  std::string_view name;
  FieldValue value;
};

// True for values handed over as text (Text, OwnedText); false for rendered values.
bool is_text(const FieldValue& value) noexcept;

// The text of a value: text unchanged; integers in decimal; floating-point numbers in the
// shortest form that reads back as the same number, a whole number keeping ".0"; booleans
// "true"/"false"; bytes as "[0a ff]"; rendered values as they are.
std::string render(const FieldValue& value);

// The display text of an error: its messages, outermost first, joined by ": ".
std::string error_text(const corvantis::Error& error);

// Marks any value fmt can format (or that has operator<<) to be logged by its display text.
template <class T>
Rendered display(const T& value) {
  if constexpr (fmt::is_formattable<T>::value) {
    return Rendered{fmt::format("{}", value)};
  } else {
    std::ostringstream out;
    out << value;
    return Rendered{std::move(out).str()};
  }
}

namespace detail {
template <class T>
concept Streamable = requires(std::ostream& out, const T& v) { out << v; };

template <class T>
inline constexpr bool always_false = false;
}  // namespace detail

// Turns a value into a field value: bool, integers, floating-point numbers, texts, byte spans,
// errors and exceptions are recognised; anything else that fmt can format or that has
// operator<< is rendered by its display text.
template <class T>
FieldValue to_field_value(T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, FieldValue> || std::is_same_v<U, Text> ||
                std::is_same_v<U, OwnedText> || std::is_same_v<U, Rendered> ||
                std::is_same_v<U, Bytes>) {
    return FieldValue(std::forward<T>(value));
  } else if constexpr (std::is_same_v<U, corvantis::Secret>) {
    static_assert(detail::always_false<U>, "a secret is never logged");
  } else if constexpr (std::is_same_v<U, bool>) {
    return value;
  } else if constexpr (std::is_same_v<U, char>) {
    return OwnedText{std::string(1, value)};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<U, std::string> && !std::is_lvalue_reference_v<T>) {
    return OwnedText{std::move(value)};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Text{std::string_view(value)};
  } else if constexpr (std::is_convertible_v<const U&, std::span<const std::uint8_t>>) {
    return Bytes{std::span<const std::uint8_t>(value)};
  } else if constexpr (std::is_base_of_v<corvantis::Error, U>) {
    return Rendered{error_text(value)};
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return Rendered{value.what()};
  } else if constexpr (fmt::is_formattable<U>::value || detail::Streamable<U>) {
    return display(value);
  } else {
    static_assert(detail::always_false<U>, "this type cannot be logged; wrap it in display()");
  }
}

template <class T>
Field field(std::string_view name, T&& value) {
  return Field{name, to_field_value(std::forward<T>(value))};
}

// One log event as the outputs see it. The message counts as a rendered value: a text field
// named "message" replaces it in the stored form (see LogEntry::from_event).
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

namespace detail {
// The most verbose level any installed output (or test capture) enables for any target.
inline std::atomic<std::uint8_t> max_verbosity{static_cast<std::uint8_t>(Level::Info)};
bool any_output_enabled(Level level, std::string_view target) noexcept;
void dispatch(const Event& event) noexcept;
}  // namespace detail

// True when at least one output would take an event of this level and target.
inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) <=
             detail::max_verbosity.load(std::memory_order_relaxed) &&
         detail::any_output_enabled(level, target);
}

// Sends one event to every output whose filter admits it. Safe from any thread; never throws.
template <class... F>
  requires(std::same_as<std::remove_cvref_t<F>, Field> && ...)
void emit(Level level, std::string_view target, std::string_view message, F&&... fields) {
  const std::array<Field, sizeof...(F)> all{Field(std::forward<F>(fields))...};
  detail::dispatch(Event{level, target, message, std::span<const Field>(all)});
}

// The event the start-up failure exit logs before the process ends: ERROR, target
// "corvantis_agent", fields `fatal` = true and `error` (the full report, as standard error shows it),
// so stored copies read as FATAL.
void log_fatal_startup(const corvantis::Error& error);

}  // namespace corvantis::logging

#define CORVANTIS_LOG(level, target, message, ...)                                         \
  do {                                                                                     \
    if (::corvantis::logging::enabled((level), (target))) {                                \
      using ::corvantis::logging::field;                                                   \
      ::corvantis::logging::emit((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                      \
  } while (false)

#define CORVANTIS_LOG_ERROR(target, message, ...) \
  CORVANTIS_LOG(::corvantis::logging::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANTIS_LOG_WARN(target, message, ...) \
  CORVANTIS_LOG(::corvantis::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANTIS_LOG_INFO(target, message, ...) \
  CORVANTIS_LOG(::corvantis::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANTIS_LOG_DEBUG(target, message, ...) \
  CORVANTIS_LOG(::corvantis::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANTIS_LOG_TRACE(target, message, ...) \
  CORVANTIS_LOG(::corvantis::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
