#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/line.hpp"
#include "logging/output.hpp"

namespace corvantis::logging {

namespace {

// Our level names, right-aligned.
std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

// The terminal colours of the level names (bold red errors, bold yellow warnings, ...).
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\033[31m\033[1m";
    case Level::Warn: return "\033[33m\033[1m";
    case Level::Info: return "\033[32m";
    case Level::Debug: return "\033[36m";
    case Level::Trace: return "\033[37m";
  }
  return "";
}
constexpr std::string_view kColourReset = "\033[m";

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    append_escaped(out, std::string_view(&c, 1));
  }
  out += '"';
}

// Lines go to standard output from a thread of their own through a bounded queue: a slow or
// blocked terminal or pipe never holds up the thread that logs, and while the queue is full
// new lines are dropped. The writer's state is shared with its thread, so an output that is
// dropped while standard output is blocked can let the thread go instead of waiting forever.
class ConsoleOutput final : public Output {
 public:
  ConsoleOutput(bool colours, std::size_t queue_lines)
      : colours_(colours), shared_(std::make_shared<Shared>()) {
    shared_->capacity = queue_lines;
    thread_ = std::thread([shared = shared_] { run(*shared); });
  }

  ~ConsoleOutput() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->wake.notify_all();
    // What is queued is written before the writer ends, unless standard output stays blocked.
    std::unique_lock lock(shared_->mutex);
    const bool ended = shared_->idle.wait_for(lock, kStopWait, [&] { return shared_->ended; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void write(const Event& event) noexcept override {
    try {
      std::string line = format_line(event, std::chrono::system_clock::now(), colours_);
      bool wake = false;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping || shared_->queue.size() >= shared_->capacity) return;
        wake = shared_->queue.empty();
        shared_->queue.push_back(std::move(line));
      }
      // The writer sleeps only on an empty queue, so one wake-up per batch is enough.
      if (wake) shared_->wake.notify_one();
    } catch (...) {
      // A console that cannot be written to must not take the caller down.
    }
  }

  void flush() noexcept override {
    try {
      std::unique_lock lock(shared_->mutex);
      shared_->idle.wait_for(lock, kStopWait, [&] { return shared_->ended || (shared_->queue.empty() && !shared_->busy); });
    } catch (...) {
    }
  }

 private:
  static constexpr std::chrono::seconds kStopWait{2};

  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::string> queue;
    std::size_t capacity = 0;
    bool stopping = false;
    bool busy = false;
    bool ended = false;
  };

  static void run(Shared& s) {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(s.mutex);
        s.busy = false;
        s.idle.notify_all();
        s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        if (s.queue.empty()) break;
        batch.swap(s.queue);
        s.busy = true;
      }
      for (const auto& line : batch) std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      batch.clear();
    }
    std::lock_guard lock(s.mutex);
    s.ended = true;
    s.idle.notify_all();
  }

  const bool colours_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

std::string line_payload(const Event& event) {
  std::string out;
  out.reserve(event.target.size() + event.message.size() + 16 * event.fields.size() + 4);
  append_escaped(out, event.target);
  out += ": ";
  append_escaped(out, event.message);
  for (const auto& f : event.fields) {
    out += ' ';
    append_escaped(out, f.name);
    out += '=';
    const auto value = render(f.value);
    if (needs_quotes(value)) {
      append_quoted(out, value);
    } else {
      out += value;
    }
  }
  return out;
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point time, bool colours) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  if (colours) out += level_colour(event.level);
  out += padded_level_name(event.level);
  if (colours) out += kColourReset;
  out += ' ';
  out += line_payload(event);
  out += '\n';
  return out;
}

std::shared_ptr<Output> make_console_output(bool colours, std::size_t queue_lines) {
  return std::make_shared<ConsoleOutput>(colours, queue_lines);
}

bool console_colours_from_env() {
  // Only a non-empty NO_COLOR that is valid text turns colours off; an empty one, or one
  // that is not UTF-8, leaves them on.
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0' || !text::is_valid_utf8(value);
}

}  // namespace corvantis::logging
