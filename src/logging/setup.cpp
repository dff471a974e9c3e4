/*
 * Turns the logging configuration into installed routes. Each output adapts an event to its
 * destination: the dashboard buffer, the stored-log channel or the file writer. init_logging
 * parses the filters, opens the file if one is wanted, installs all routes in one step and then
 * points spdlog's default logger at them. The reading ends and the file guard go back to the
 * caller, while the writing ends live in the routes.
 */
#include "logging/setup.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "logging/line.hpp"
#include "logging/output.hpp"

namespace corvantis::logging {

static_assert(bootstrap::kSqlLogTarget == kSqlTarget,
              "the configuration's default filter and the outputs must name the same SQL target");

namespace {

// Shares the buffer with the caller of init_logging. Since write is noexcept, an exception while
// building or pushing the entry would end the process; it is caught and the entry is lost instead.
class DashboardOutput final : public Output {
 public:
  explicit DashboardOutput(std::shared_ptr<LogBuffer> buffer) : buffer_(std::move(buffer)) {}
  void write(const Event& event) noexcept override {
    try {
      buffer_->push(LogEntry::from_event(event));
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<LogBuffer> buffer_;
};

class StoredOutput final : public Output {
 public:
  explicit StoredOutput(LogSender sender) : sender_(std::move(sender)) {}
  void write(const Event& event) noexcept override {
    try {
      // A full channel or a gone persister drops the entry: logging never waits for it.
      sender_.offer(LogEntry::from_event(event));
    } catch (...) {
    }
  }

 private:
  LogSender sender_;
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  void write(const Event& event) noexcept override {
    try {
      // One clock reading serves both the line's time stamp and the writer, so the two cannot
      // disagree around a rotation.
      const auto now = writer_->clock()();
      writer_->offer(format_line(event, now), now);
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<FileWriter> writer_;
};

// Records of libraries that log through spdlog's default logger become events of the
// target "spdlog::<logger name>" (or "spdlog").
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Maps spdlog's levels onto the five here: critical joins Error, as nothing ranks higher, and
  // what the switch does not name stays Trace.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::Trace;
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err: level = Level::Error; break;
      case spdlog::level::warn: level = Level::Warn; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::debug: level = Level::Debug; break;
      default: break;
    }
    const std::string target =
        msg.logger_name.size() ? "spdlog::" + std::string(msg.logger_name.data(), msg.logger_name.size())
                               : std::string("spdlog");
    // The logger's own level is the most verbose of all routes, whatever their targets, so the
    // record still has to be tested against the filters for its target.
    if (!enabled(level, target)) return;
    // emit dispatches before it returns, so the view into the record's payload stays valid for as
    // long as it is used.
    emit(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Verbosity 0 means that no route takes anything, so spdlog is switched off and drops records
// before they reach the sink.
spdlog::level::level_enum spdlog_level(std::uint8_t verbosity) {
  switch (verbosity) {
    case 0: return spdlog::level::off;
    case 1: return spdlog::level::err;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

Rotation rotation_of(const bootstrap::LoggingConfig& config) {
  switch (config.rotation()) {
    case bootstrap::FileRotation::Hourly: return Rotation::Hourly;
    case bootstrap::FileRotation::Never: return Rotation::Never;
    case bootstrap::FileRotation::Daily: break;
  }
  return Rotation::Daily;
}

}  // namespace

// "logs/" splits into "logs" and an empty name, which gives logs/corvantis.log; "agent.log" has no
// parent and gives ./agent.log.
LogFileLocation log_file_location(std::string_view file) {
  const std::filesystem::path path(file);
  LogFileLocation location{path.parent_path(), path.filename().string()};
  if (location.directory.empty()) location.directory = ".";
  // "logs/" names a directory and ".." a step up, not a file.
  if (location.name.empty() || location.name == "." || location.name == ".." ||
      !text::is_valid_utf8(location.name)) {
    location.name = "corvantis.log";
  }
  return location;
}

Filter parse_log_filter(std::string_view text) {
  if (auto filter = Filter::parse(text)) return *std::move(filter);
  else {
    // The view need not end in a null character, hence the explicit length.
    std::fprintf(stderr, "warning: invalid log filter '%.*s' (%s), falling back to 'info'\n",
                 static_cast<int>(text.size()), text.data(), filter.error().c_str());
    std::fflush(stderr);
  }
  return *Filter::parse("info");
}

LoggingHandles init_logging(const bootstrap::LoggingConfig& config, FileWriter::Clock clock) {
  auto buffer = LogBuffer::create(config.buffer_size);
  auto channel = LogChannel::create(LogChannel::kCapacity);
  const bool colours = console_colours_from_env();

  // Appended to the configured text, so "debug" is parsed, and quoted in a warning, as
  // "debug,corvantis_sql=off".
  const std::string sql_clause = "," + std::string(kSqlTarget) + "=off";
  // Filters are parsed (and their warnings written) in the order console, dashboard,
  // stored log, file.
  auto console_filter = parse_log_filter(config.console_level());
  auto dashboard_filter = parse_log_filter(config.dashboard_level() + sql_clause);
  auto stored_filter = parse_log_filter(config.file_level() + sql_clause);
  // The SQL layer logs every statement, the persister's inserts included: were its records
  // let into the log store (by a more specific directive, or by the "info" fallback of a
  // filter that does not parse), each stored line would produce another one without end.
  dashboard_filter.switch_off(kSqlTarget);
  stored_filter.switch_off(kSqlTarget);
  // Also serves as the sign that a file is wanted. The file's filter gets no SQL clause, so
  // statements can appear in the file though not in the store, which uses the same level setting.
  std::optional<Filter> file_filter;
  if (config.file_path()) file_filter = parse_log_filter(config.file_level());

  std::optional<FileGuard> guard;
  std::shared_ptr<FileWriter> writer;
  if (file_filter) {
    auto [directory, name] = log_file_location(config.file);

    // The error_code form does not throw: a failure here only warns, and opening the file decides
    // whether start-up can go on.
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
      std::fprintf(stderr, "warning: could not create log directory %s: %s\n", directory.c_str(),
                   ec.message().c_str());
      std::fflush(stderr);
    }
    // Comes before install_outputs, so if the file cannot be opened the exception leaves the
    // previous outputs in place.
    writer = std::make_shared<FileWriter>(directory, name, rotation_of(config), std::move(clock));
    guard.emplace(writer);
  }

  std::vector<Route> routes;
  routes.push_back(Route{std::move(console_filter), make_console_output(colours)});
  routes.push_back(Route{std::move(dashboard_filter), std::make_shared<DashboardOutput>(buffer)});
  if (writer) routes.push_back(Route{std::move(*file_filter), std::make_shared<FileOutput>(writer)});
  routes.push_back(Route{std::move(stored_filter), std::make_shared<StoredOutput>(std::move(channel.sender))});

  std::uint8_t max = 0;
  // Taken before the routes are moved away below.
  for (const auto& route : routes) max = std::max(max, route.filter.max_verbosity());
  install_outputs(std::move(routes));

  // The empty logger name makes forwarded records use the plain target "spdlog". The logger is
  // replaced after install_outputs, so its records meet the new routes.
  auto forward = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  forward->set_level(spdlog_level(max));
  spdlog::set_default_logger(std::move(forward));

  return LoggingHandles{std::move(buffer), std::move(channel.receiver), std::move(guard)};
}

}  // namespace corvantis::logging
