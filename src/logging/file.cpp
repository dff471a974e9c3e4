/*
 * Appends log lines to a file from one background thread and switches files when a line's period
 * changes. offer() stamps a line and queues it under mutex_; run() takes the whole queue in one
 * swap and writes it unlocked, calling roll_to() with each line's own time. The constructor opens
 * the first file before it starts the thread, and stop() has to join the thread before the
 * destructor closes the file.
 */
#include "logging/file.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "core/error.hpp"

namespace corvantis::logging {

std::string rolled_file_name(std::string_view name, Rotation rotation,
                             std::chrono::system_clock::time_point time) {
  if (rotation == Rotation::Never) return std::string(name);
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (rotation == Rotation::Hourly) {
    // tm counts years from 1900 and months from 0, so year 126 and month 2 print as 2026-03.
    return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", name, tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour);
  }
  return fmt::format("{}.{:04}-{:02}-{:02}", name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

FileWriter::FileWriter(std::filesystem::path directory, std::string name, Rotation rotation,
                       Clock clock, std::size_t queue_lines)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      rotation_(rotation),
      clock_(std::move(clock)),
      queue_lines_(queue_lines) {
  if (!roll_to(clock_())) {
    // Copied first, since the calls that build the message may change errno.
    const int err = errno;
    throw corvantis::Error(
        fmt::format("could not open log file {}: {}", (directory_ / open_name_).string(), std::strerror(err)));
  }
  thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() {
  stop();
  if (file_) std::fclose(file_);
}

bool FileWriter::offer(std::string line) noexcept {
  try {
    return offer(std::move(line), clock_());
  } catch (...) {
    return false;
  }
}

bool FileWriter::offer(std::string line, std::chrono::system_clock::time_point now) noexcept {
  try {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= queue_lines_) return false;
      queue_.push_back(Line{now, std::move(line)});
      // Waking the writer for every line would cost the logging thread a system call each
      // time; it wakes on its own every kFlushInterval, or early for a large backlog.
      wake = queue_.size() == kWakeBacklog;
    }
    // Only the push that brings the queue to exactly 512 notifies. With queue_lines_ below that,
    // the writer wakes by its interval or by stop().
    if (wake) wake_.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}

void FileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the change cannot slip in between the writer's check of the condition
    // and its going to sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t FileWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::filesystem::path FileWriter::current_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool FileWriter::roll_to(std::chrono::system_clock::time_point time) {
  auto wanted = rolled_file_name(name_, rotation_, time);
  if (file_ && wanted == open_name_) return true;
  auto path = directory_ / wanted;
  // Opened before the old file is closed, so a failure leaves file_ usable. open_name_ takes the
  // wanted name even then, for the error messages.
  std::FILE* next = std::fopen(path.c_str(), "ab");
  open_name_ = std::move(wanted);
  if (!next) return false;
  if (file_) std::fclose(file_);
  file_ = next;
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
  return true;
}

void FileWriter::run() {
  std::deque<Line> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kFlushInterval, [&] { return stopping_ || queue_.size() >= kWakeBacklog; });
      // The thread ends only on an empty queue, and offer() refuses lines once stopping_ is set,
      // so lines queued before stop() are still taken out.
      if (queue_.empty()) {
        if (stopping_) break;
        continue;
      }
      batch.swap(queue_);
    }
    for (auto& line : batch) {
      if (!roll_to(line.time)) {
        // The period's file cannot be opened (disk full, directory gone): keep writing to
        // the previous file when there is one, and say so at most once a minute.
        const int err = errno;
        if (line.time - last_failure_ >= std::chrono::minutes(1)) {
          last_failure_ = line.time;
          std::fprintf(stderr, "warning: could not open log file %s: %s\n",
                       (directory_ / open_name_).c_str(), std::strerror(err));
        }
        // roll_to() has already stored the failed name; left in place, it would equal the next
        // line's name and pass as open. Clearing it makes the next line try again.
        open_name_.clear();
        if (!file_) continue;
      }
      std::fwrite(line.text.data(), 1, line.text.size(), file_);
    }
    batch.clear();
    if (file_) std::fflush(file_);
  }
}

}  // namespace corvantis::logging
