// The rolling log file: lines are handed to a writer thread through a bounded queue (new
// lines are dropped while it is full), and the writer opens a new file for every period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvantis::logging {

enum class Rotation { Daily, Hourly, Never };

// The file name for the period holding `time` (UTC): "name.2026-03-01" daily,
// "name.2026-03-01-17" hourly, "name" when never rolled.
std::string rolled_file_name(std::string_view name, Rotation rotation,
                             std::chrono::system_clock::time_point time);

class FileWriter {
 public:
  static constexpr std::size_t kQueueLines = 128000;
  // Lines reach the file at most this long after they were queued...
  static constexpr std::chrono::milliseconds kFlushInterval{20};
  // ...or as soon as this many are waiting.
  static constexpr std::size_t kWakeBacklog = 512;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens the file of the current period at once and throws corvantis::Error when it
  // cannot be opened; then starts the writer thread. Old files are never deleted.
  FileWriter(std::filesystem::path directory, std::string name, Rotation rotation,
             Clock clock = std::chrono::system_clock::now, std::size_t queue_lines = kQueueLines);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues one complete line (with its line break) stamped with the clock's current time;
  // drops it when the queue is full or the writer has stopped. Never waits for the disk.
  bool offer(std::string line) noexcept;
  // The same for a line already stamped with `time`; its period decides the file.
  bool offer(std::string line, std::chrono::system_clock::time_point time) noexcept;

  // Writes what is queued, then ends the writer thread. Later offers are dropped.
  void stop();

  // Lines waiting for the writer thread.
  std::size_t queued() const;

  // The path of the file being written (for tests and messages).
  std::filesystem::path current_path() const;

  Clock clock() const { return clock_; }

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    std::string text;
  };
  void run();
  // Makes the file of `time`'s period the open one; false when it cannot be opened.
  bool roll_to(std::chrono::system_clock::time_point time);

  const std::filesystem::path directory_;
  const std::string name_;
  const Rotation rotation_;
  const Clock clock_;
  const std::size_t queue_lines_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Line> queue_;
  bool stopping_ = false;

  // Owned by the writer thread after construction.
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  std::string open_name_;
  std::chrono::system_clock::time_point last_failure_{};
  std::thread thread_;
};

// Keeps the file writer running for as long as it lives; its release writes the queued
// lines and ends the writer thread.
class FileGuard {
 public:
  explicit FileGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  FileGuard(FileGuard&&) noexcept = default;
  FileGuard& operator=(FileGuard&&) noexcept = default;
  ~FileGuard() {
    if (writer_) writer_->stop();
  }
  const std::shared_ptr<FileWriter>& writer() const { return writer_; }

 private:
  std::shared_ptr<FileWriter> writer_;
};

}  // namespace corvantis::logging
