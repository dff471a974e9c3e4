/*
 * Exercises file naming, rolling, queue overflow and open failure on the real file system. The
 * rolling test steers time through an injected clock, and the overflow test uses a named pipe to
 * hold the writer thread still. Ordinary log files are read back only after stop(), when the
 * queued lines have been written.
 */
#include "logging/file.hpp"

#include "core/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvantis::logging {
namespace file_test {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2026-03-01T17:59:59Z
const Clock::time_point kT{std::chrono::seconds(1772387999)};

std::filesystem::path fresh_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("corvantis-file-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RolledFileName, NamesEachRotation) {
  // kT is one second before 18:00 UTC: adding 1s changes the hour but not the day, and adding 6h +
  // 1s lands on midnight of the next day.
  const std::tuple<Rotation, Clock::time_point, std::string> cases[] = {
      {Rotation::Daily, kT, "corvantis.log.2026-03-01"},
      {Rotation::Daily, kT + 1s, "corvantis.log.2026-03-01"},
      {Rotation::Hourly, kT, "corvantis.log.2026-03-01-17"},
      {Rotation::Hourly, kT + 1s, "corvantis.log.2026-03-01-18"},
      {Rotation::Daily, kT + 6h + 1s, "corvantis.log.2026-03-02"},
      {Rotation::Never, kT, "corvantis.log"},
  };
  for (const auto& [rotation, time, name] : cases) EXPECT_EQ(rolled_file_name("corvantis.log", rotation, time), name);
}

TEST(FileWriter, RollsToANewFileWhenThePeriodChangesAndKeepsOldFiles) {
  const auto dir = fresh_dir();
  std::atomic<Clock::rep> now{kT.time_since_epoch().count()};
  {
    FileWriter writer(dir, "agent.log", Rotation::Hourly, [&] { return Clock::time_point(Clock::duration(now.load())); });
    EXPECT_EQ(writer.current_path(), dir / "agent.log.2026-03-01-17");
    writer.offer("one\n");
    writer.stop();
  }
  {
    // Appends to an existing file, then rolls an hour later.
    FileWriter writer(dir, "agent.log", Rotation::Hourly, [&] { return Clock::time_point(Clock::duration(now.load())); });
    writer.offer("two\n");
    // Lines are stamped when offered, so "two" still belongs to hour 17 even if the writer thread
    // gets to it after the clock has moved to 18:00:00.
    now = (kT + 1s).time_since_epoch().count();
    writer.offer("three\n");
    writer.stop();
    EXPECT_EQ(writer.current_path(), dir / "agent.log.2026-03-01-18");
  }
  EXPECT_EQ(read_file(dir / "agent.log.2026-03-01-17"), "one\ntwo\n");
  EXPECT_EQ(read_file(dir / "agent.log.2026-03-01-18"), "three\n");
  std::filesystem::remove_all(dir);
}

TEST(FileWriter, FullQueueDropsNewLinesNotQueuedOnes) {
  const auto dir = fresh_dir();
  // A pipe nobody reads yet stalls the writer thread on its first big line, so the queue
  // fills deterministically.
  const auto fifo = dir / "q.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The read end has to be open first: opening a pipe for writing waits for a reader, which would
  // hang the constructor. O_NONBLOCK lets this open return without a writer.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  FileWriter writer(dir, "q.log", Rotation::Never, Clock::now, 3);
  const std::string big(256 * 1024, 'x');
  // Once queued() is 0, the writer has taken the big line out and is busy with it, so exactly the
  // three places of the queue are free.
  ASSERT_TRUE(writer.offer(big + "\n"));
  while (writer.queued() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(writer.offer("a\n"));
  EXPECT_TRUE(writer.offer("b\n"));
  EXPECT_TRUE(writer.offer("c\n"));
  EXPECT_FALSE(writer.offer("dropped\n"));

  std::string content;
  // Draining has to begin before stop(), which waits for a writer that is itself stuck on the full
  // pipe.
  std::thread drain([&] {
    fcntl(reader, F_SETFL, 0);  // blocking reads until the writer closes
    char buf[65536];
    for (;;) {
      const auto n = read(reader, buf, sizeof buf);
      if (n <= 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      // The writer closes its end only in its destructor, after this thread is joined, so waiting
      // for end of file would never finish; the last line ends the loop instead.
      if (content.ends_with("c\n")) break;
    }
  });
  writer.stop();
  drain.join();
  close(reader);
  EXPECT_EQ(content, big + "\na\nb\nc\n");
  EXPECT_FALSE(writer.offer("after stop\n"));
  std::filesystem::remove_all(dir);
}

TEST(FileWriter, UnopenableFileThrows) {
  // Append mode creates a missing file but not its missing directories.
  EXPECT_THROW(FileWriter("/nonexistent-dir/for/sure", "x.log", Rotation::Daily), corvantis::Error);
}

}  // namespace file_test
}  // namespace corvantis::logging
