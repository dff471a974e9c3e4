// Installs the process-wide logging outputs from the `logging` section of the configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "bootstrap/config.hpp"
#include "logging/channel.hpp"
#include "logging/entry.hpp"
#include "logging/file.hpp"
#include "logging/filter.hpp"

namespace corvantis::logging {

struct LoggingHandles {
  // Filled by the dashboard output; the log API reads it.
  std::shared_ptr<LogBuffer> log_buffer;
  // The stored-log channel's receiving end, for the log persister.
  LogReceiver log_rx;
  // Present when a log file is written; keep it for the life of the process.
  std::optional<FileGuard> file_guard;
};

// Where the log file of `file` goes: the path's parent directory, or "." when it has none;
// the file name is its last component, or "corvantis.log" when there is none or it is not
// valid UTF-8.
struct LogFileLocation {
  std::filesystem::path directory;
  std::string name;
};
LogFileLocation log_file_location(std::string_view file);

// The filter of `text`; when it does not parse, one warning line on standard error and the
// filter "info".
Filter parse_log_filter(std::string_view text);

// Installs the console, dashboard, file (when configured) and stored-log outputs, each with
// its own filter. Filter and log directory problems are reported on standard error and
// set-up goes on; a log file that cannot be opened throws corvantis::Error, since the
// process cannot run with the file output it was told to write.
LoggingHandles init_logging(const bootstrap::LoggingConfig& config,
                            FileWriter::Clock clock = std::chrono::system_clock::now);

}  // namespace corvantis::logging
