/*
 * Decides which log events pass and hands them to the installed outputs and to test captures. An
 * event first meets the cached detail::max_verbosity, then any_output_enabled, then dispatch,
 * which tests each route's filter again before writing. The route list is never edited in place:
 * install_outputs swaps in a whole new one, and readers work on the snapshot they loaded. Whatever
 * changes the routes or the set of captures must call update_max_verbosity afterwards, or the
 * macros go on filtering by the old limit.
 */
#include "logging/log.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "core/percent.hpp"
#include "logging/capture.hpp"
#include "logging/filter.hpp"
#include "logging/output.hpp"

namespace corvantis::logging {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumeration, such as a number cast to Level.
  return "TRACE";
}

bool is_text(const FieldValue& value) noexcept {
  return std::holds_alternative<Text>(value) || std::holds_alternative<OwnedText>(value);
}

namespace {

// Starts from the shortest text that reads back as the same double, then adjusts it: 1.0 comes out
// of to_chars as "1" and becomes "1.0", while 1e20 comes out as "1e+20" and becomes "1e20".
std::string render_double(double v) {
  // NaN and the infinities must leave before the ".0" step below, which would turn "inf" into
  // "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, ec == std::errc() ? end : buf);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e+20" -> "1e20", "1e-07" -> "1e-7": the exponent without sign padding.
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  // The sign is remembered before it is cut off; only a minus is put back, so "-07" ends as "-7"
  // and "+20" as "20".
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string render_bytes(std::span<const std::uint8_t> bytes) {
  return "[" + text::hex_encode(bytes, " ") + "]";
}

}  // namespace

std::string render(const FieldValue& value) {
  // One overload for each alternative of FieldValue; a new alternative needs its own here, or it
  // may convert to another one, such as bool.
  struct Visitor {
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return render_double(v); }
    std::string operator()(const Text& v) const { return std::string(v.value); }
    std::string operator()(const OwnedText& v) const { return v.value; }
    std::string operator()(const Rendered& v) const { return v.value; }
    std::string operator()(const Bytes& v) const { return render_bytes(v.value); }
  };
  return std::visit(Visitor{}, value);
}

std::string error_text(const corvantis::Error& error) {
  std::string out;
  for (const auto& message : error.chain()) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

namespace {

struct State {
  // Swapped as a whole. A thread that loaded the old list keeps it, and the outputs in it, alive
  // until it is done.
  std::atomic<std::shared_ptr<const std::vector<Route>>> routes;
  std::mutex capture_mutex;
  std::vector<Capture*> captures;
  // Follows the size of captures so that the logging path can ask whether there are any without
  // taking capture_mutex.
  std::atomic<int> capture_count{0};
  // Held while max_verbosity is recomputed, so that of two concurrent changes the later
  // computation is also the one stored last.
  std::mutex install_mutex;

  State() {
    // Until set-up installs the configured outputs, events go to the console at info, so
    // code that logs before (or without) set-up still shows its messages.
    auto filter = Filter::parse("info");
    std::vector<Route> initial;
    initial.push_back(Route{filter ? *filter : Filter(), make_console_output(console_colours_from_env())});
    routes.store(std::make_shared<const std::vector<Route>>(std::move(initial)));
  }

  // A capture takes every event, so a single one raises the limit to Trace. Without captures the
  // most verbose route decides; with no routes the limit stays 0, below Error = 1, and nothing
  // passes.
  void update_max_verbosity() {
    std::uint8_t max = 0;
    if (capture_count.load() > 0) {
      max = static_cast<std::uint8_t>(Level::Trace);
    } else {
      for (const auto& route : *routes.load()) max = std::max(max, route.filter.max_verbosity());
    }
    detail::max_verbosity.store(max, std::memory_order_relaxed);
  }
};

// Never destroyed: threads may still log while static objects are torn down at exit.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

// The list is stored before the limit is recomputed from it. A thread that still sees the old
// limit in between cannot send an event to the wrong route, because dispatch asks the filters
// themselves.
void install_outputs(std::vector<Route> routes) {
  auto& s = state();
  std::lock_guard lock(s.install_mutex);
  s.routes.store(std::make_shared<const std::vector<Route>>(std::move(routes)));
  s.update_max_verbosity();
}

void flush_outputs() noexcept {
  const auto routes = state().routes.load();
  for (const auto& route : *routes) route.output->flush();
}

namespace detail {

// The exact test behind the cheap limit: the limit ignores targets, so an event can pass it and
// still be refused by every filter here.
bool any_output_enabled(Level level, std::string_view target) noexcept {
  auto& s = state();
  if (s.capture_count.load(std::memory_order_relaxed) > 0) return true;
  const auto routes = s.routes.load();
  for (const auto& route : *routes) {
    if (route.filter.enabled(level, target)) return true;
  }
  return false;
}

void dispatch(const Event& event) noexcept {
  auto& s = state();
  // This snapshot keeps the outputs alive through the loop even if install_outputs replaces them
  // meanwhile.
  const auto routes = s.routes.load();
  for (const auto& route : *routes) {
    // Passing enabled() means only that some route wants the event: a debug event meant for the
    // file must still be kept from a console at info.
    if (route.filter.enabled(event.level, event.target)) route.output->write(event);
  }
  if (s.capture_count.load(std::memory_order_relaxed) > 0) {
    try {
      // Held while recording, so a Capture cannot finish its destructor, which needs the same
      // mutex to unregister, while it is being written to.
      std::lock_guard lock(s.capture_mutex);
      for (auto* capture : s.captures) capture->record(event);
    } catch (...) {
      // A capture that cannot allocate loses the event; the caller never sees it.
    }
  }
}

}  // namespace detail

// The report is passed as a string on purpose: passing the error itself would log the one-line
// form of error_text.
void log_fatal_startup(const corvantis::Error& error) {
  CORVANTIS_LOG_ERROR("corvantis_agent", "fatal error during startup, exiting",
                      field("fatal", true), field("error", error.report()));
}

// Capture -------------------------------------------------------------------------------

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  // With duplicate names the first field wins; an absent name gives nullopt.
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Registers first, then raises the limit. The two mutexes are taken one after the other, never
// nested, so they cannot deadlock against each other.
Capture::Capture() {
  auto& s = state();
  {
    std::lock_guard lock(s.capture_mutex);
    s.captures.push_back(this);
    s.capture_count.fetch_add(1);
  }
  std::lock_guard lock(s.install_mutex);
  s.update_max_verbosity();
}

// Unregisters before recomputing, so that when the last capture goes the limit falls back to what
// the routes ask for.
Capture::~Capture() {
  auto& s = state();
  {
    std::lock_guard lock(s.capture_mutex);
    std::erase(s.captures, this);
    s.capture_count.fetch_sub(1);
  }
  std::lock_guard lock(s.install_mutex);
  s.update_max_verbosity();
}

// Copies and renders everything, since the event's views need not outlive the call. That work is
// done before mutex_ is taken, which keeps the lock short.
void Capture::record(const Event& event) {
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  captured.fields.reserve(event.fields.size());
  for (const auto& f : event.fields) captured.fields.emplace_back(std::string(f.name), render(f.value));
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> Capture::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

bool Capture::contains(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace corvantis::logging
