#include <cstdlib>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/text.hpp"
#include "logging/line.hpp"
#include "logging/output.hpp"

namespace corvantis::logging {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// Our level names, right-aligned, instead of spdlog's ("warning", "critical", ...).
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::warn: name = " WARN"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: name = "TRACE"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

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

class ConsoleOutput final : public Output {
 public:
  explicit ConsoleOutput(bool colours) {
    sink_ = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colours ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink_->set_formatter(make_line_formatter());
    sink_->set_level(spdlog::level::trace);
  }

  void write(const Event& event) noexcept override {
    try {
      const auto payload = line_payload(event);
      spdlog::details::log_msg msg(spdlog::string_view_t(), to_spdlog(event.level),
                                   spdlog::string_view_t(payload.data(), payload.size()));
      sink_->log(msg);
    } catch (...) {
      // A console that cannot be written to must not take the caller down.
    }
  }

 private:
  std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> sink_;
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

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return formatter;
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point time,
                        spdlog::formatter& formatter) {
  const auto payload = line_payload(event);
  spdlog::details::log_msg msg(spdlog::string_view_t(), to_spdlog(event.level),
                               spdlog::string_view_t(payload.data(), payload.size()));
  msg.time = time;
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

std::shared_ptr<Output> make_console_output(bool colours) {
  return std::make_shared<ConsoleOutput>(colours);
}

bool console_colours_from_env() {
  // Only a non-empty NO_COLOR that is valid text turns colours off; an empty one, or one
  // that is not UTF-8, leaves them on.
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0' || !text::is_valid_utf8(value);
}

}  // namespace corvantis::logging
