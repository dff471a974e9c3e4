/*
 * Runs init_logging with different configurations and checks what reaches the console, the
 * dashboard buffer, the stored-log channel and the file. The usual order matters: capture standard
 * output, set up, log, call flush_outputs, and only then read what was captured, because the
 * console is written by a thread of its own. The file is complete once file_guard has been reset.
 * Outputs, standard output and NO_COLOR belong to the whole process, so the fixture or the test
 * itself restores them.
 */
#include "logging/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <fstream>
#include <random>
#include <thread>
#include <sstream>
#include <unistd.h>

#include "logging/line.hpp"
#include "logging/output.hpp"

#include <spdlog/spdlog.h>

namespace corvantis::logging {
namespace setup_test {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Only picks a name and clears leftovers; the directory is not created, so tests can see whether
// set-up creates it.
std::filesystem::path fresh_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("corvantis-log-" + std::to_string(rd()));
  std::filesystem::remove_all(dir);
  return dir;
}

// A file that does not exist reads as an empty string, so a missing file shows up as a failed text
// match.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the entries out of the channel, so a second call returns only what was logged since.
std::vector<std::string> drain(LogReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_receive()) out.push_back(e->level + " " + e->target + " " + e->message);
  return out;
}

// Works on a snapshot and uses the same text form as drain, so both can be compared with one
// expected list.
std::vector<std::string> buffered(const LogBuffer& buffer) {
  std::vector<std::string> out;
  for (const auto& e : buffer.snapshot()) out.push_back(e.level + " " + e.target + " " + e.message);
  return out;
}

class LoggingSetup : public ::testing::Test {
 protected:
  void TearDown() override {
    // Replaces the routes of the test, so that later tests do not log into its buffer, channel or
    // file.
    install_outputs({Route{*Filter::parse("info"), make_console_output(false)}});
    std::filesystem::remove_all(dir_);
    unsetenv("NO_COLOR");
  }
  std::filesystem::path dir_ = fresh_dir();
};

// Two levels under an ordinary target and one warning under the SQL target: enough to tell a level
// filter from the SQL exclusion.
void emit_sample() {
  CORVANTIS_LOG_DEBUG("corvantis_agent::handlers", "debug line");
  CORVANTIS_LOG_WARN("corvantis_agent::handlers", "warn line");
  CORVANTIS_LOG_WARN("corvantis_sql::query", "slow statement");
}

TEST_F(LoggingSetup, EachOutputFollowsItsOwnFilterAndOnlyConsoleAndFileSeeSql) {
  bootstrap::LoggingConfig config;
  // Names the SQL target at warn on purpose: the file obeys it, while the buffer and the store
  // must drop SQL records all the same.
  config.level = "debug,corvantis_sql=warn";
  config.level_console = "warn,corvantis_sql=warn";
  config.file = (dir_ / "nested" / "agent.log").string();
  const std::chrono::system_clock::time_point fixed{std::chrono::hours(24 * 20513 + 17)};  // 2026-03-01T17
  // Colour codes would stand between "WARN" and the target and break the match below.
  setenv("NO_COLOR", "1", 1);
  testing::internal::CaptureStdout();
  auto handles = init_logging(config, [=] { return fixed; });
  emit_sample();
  // Without this the console's writer thread might not have printed the lines yet when the capture
  // ends.
  flush_outputs();
  const auto console = testing::internal::GetCapturedStdout();
  handles.file_guard.reset();  // writes what is queued

  EXPECT_THAT(console, Not(HasSubstr("debug line")));
  EXPECT_THAT(console, HasSubstr("WARN corvantis_agent::handlers: warn line"));
  EXPECT_THAT(console, HasSubstr("corvantis_sql::query: slow statement"));

  // The slow statement is absent although it is a warning.
  const std::vector<std::string> stored = {"DEBUG corvantis_agent::handlers debug line",
                                           "WARN corvantis_agent::handlers warn line"};
  EXPECT_EQ(buffered(*handles.log_buffer), stored);
  EXPECT_EQ(drain(handles.log_rx), stored);

  // No rotation is configured here, and the name carries the day of the fixed clock, so the
  // default is daily.
  const auto file = read_file(dir_ / "nested" / "agent.log.2026-03-01");
  EXPECT_THAT(file, HasSubstr("DEBUG corvantis_agent::handlers: debug line\n"));
  EXPECT_THAT(file, HasSubstr("corvantis_sql::query: slow statement\n"));
  EXPECT_THAT(file, Not(HasSubstr("\x1b[")));
}

// The general level is error, so whatever gets through does so by a specific setting. The console
// has none and stays silent.
TEST_F(LoggingSetup, FileLevelGovernsFileAndStoreDashboardLevelOnlyTheBuffer) {
  bootstrap::LoggingConfig config;
  config.level = "error";
  config.level_file = "debug";
  config.level_dashboard = "warn";
  config.file = (dir_ / "a.log").string();
  config.file_rotation = "never";
  testing::internal::CaptureStdout();
  auto handles = init_logging(config);
  emit_sample();
  flush_outputs();
  const auto console = testing::internal::GetCapturedStdout();
  handles.file_guard.reset();

  EXPECT_EQ(console, "");
  EXPECT_EQ(buffered(*handles.log_buffer), std::vector<std::string>{"WARN corvantis_agent::handlers warn line"});
  // The debug and warn lines; the SQL warning is kept out, though the file, under the same level
  // setting, has it.
  EXPECT_EQ(drain(handles.log_rx).size(), 2u);
  const auto file = read_file(dir_ / "a.log");
  EXPECT_THAT(file, HasSubstr("debug line"));
  EXPECT_THAT(file, HasSubstr("slow statement"));
}

// One warning for each filter that fails to parse, in the order console, dashboard, stored log,
// file. The middle two quote the appended SQL clause.
TEST_F(LoggingSetup, InvalidFiltersWarnOncePerOutputInFixedOrderAndFallBackToInfo) {
  struct Case {
    std::string file;
    std::string level_dashboard;
    std::string expected;
  };
  const std::string file = (dir_ / "x.log").string();
  // With a file, all four filters come from "loud" and warn. In the second case the blank path
  // means no file, and the dashboard's own "debug" parses, so only the console and the store warn.
  const Case cases[] = {
      {file, "",
       "warning: invalid log filter 'loud' (invalid level 'loud' (expected off, error, warn, info, debug or trace)), falling back to 'info'\n"
       "warning: invalid log filter 'loud,corvantis_sql=off' (invalid level 'loud' (expected off, error, warn, info, debug or trace)), falling back to 'info'\n"
       "warning: invalid log filter 'loud,corvantis_sql=off' (invalid level 'loud' (expected off, error, warn, info, debug or trace)), falling back to 'info'\n"
       "warning: invalid log filter 'loud' (invalid level 'loud' (expected off, error, warn, info, debug or trace)), falling back to 'info'\n"},
      {"  \t", "debug", 
       "warning: invalid log filter 'loud' (invalid level 'loud' (expected off, error, warn, info, debug or trace)), falling back to 'info'\n"
       "warning: invalid log filter 'loud,corvantis_sql=off' (invalid level 'loud' (expected off, error, warn, info, debug or trace)), falling back to 'info'\n"},
  };
  for (const auto& c : cases) {
    bootstrap::LoggingConfig config;
    config.level = "loud";
    config.level_dashboard = c.level_dashboard;
    config.file = c.file;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto handles = init_logging(config);
    CORVANTIS_LOG_INFO("corvantis_agent", "info line");
    CORVANTIS_LOG_DEBUG("corvantis_agent", "debug line");
    flush_outputs();
    const auto console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    // A guard exists only in the case that names a file.
    EXPECT_EQ(handles.file_guard.has_value(), c.file == file);
    EXPECT_THAT(console, HasSubstr("info line"));
    EXPECT_THAT(console, Not(HasSubstr("debug line")));
    // Info arrives and debug does not, which shows the fallback filter at work in the store as
    // well.
    EXPECT_EQ(drain(handles.log_rx), std::vector<std::string>{"INFO corvantis_agent info line"});
  }
}

TEST_F(LoggingSetup, SqlRecordsNeverReachBufferOrStoreWhateverTheFilterSays) {
  // Two ways around the appended clause: a directive for a longer, more specific target, and text
  // that does not parse, whose "info" fallback has no clause at all.
  for (const std::string level : {"info,corvantis_sql::query=trace", "not a filter"}) {
    bootstrap::LoggingConfig config;
    config.level = level;
    config.file = "";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto handles = init_logging(config);
    CORVANTIS_LOG_INFO("corvantis_sql::query", "executed statement");
    CORVANTIS_LOG_INFO("corvantis_agent", "other");
    flush_outputs();
    const auto console = testing::internal::GetCapturedStdout();
    // The text is not needed, but the capture has to be ended: googletest allows one at a time for
    // each stream, and the next round starts another.
    testing::internal::GetCapturedStderr();
    // The console is not subject to the exclusion, which proves the statement was logged at all.
    EXPECT_THAT(console, HasSubstr("executed statement")) << level;
    EXPECT_EQ(buffered(*handles.log_buffer), std::vector<std::string>{"INFO corvantis_agent other"}) << level;
    EXPECT_EQ(drain(handles.log_rx), std::vector<std::string>{"INFO corvantis_agent other"}) << level;
  }
}

TEST_F(LoggingSetup, BufferSizeZeroKeepsOneEntry) {
  bootstrap::LoggingConfig config;
  config.file = "";
  config.buffer_size = 0;
  testing::internal::CaptureStdout();
  auto handles = init_logging(config);
  CORVANTIS_LOG_INFO("corvantis_agent", "first");
  CORVANTIS_LOG_INFO("corvantis_agent", "second");
  flush_outputs();
  testing::internal::GetCapturedStdout();
  // A size of 0 is raised to 1, so the second entry pushes out the first.
  EXPECT_EQ(handles.log_buffer->capacity(), 1u);
  EXPECT_EQ(buffered(*handles.log_buffer), std::vector<std::string>{"INFO corvantis_agent second"});
}

TEST(LogFileLocation, SplitsDirectoryAndFileName) {
  // Covers a plain split, a bare name, an absolute path, names that are empty, ".." or not valid
  // UTF-8 and so get the default, and spaces, which are kept as part of the name.
  const std::tuple<std::string_view, std::string, std::string> cases[] = {
      {"logs/corvantis.log", "logs", "corvantis.log"},
      {"agent.log", ".", "agent.log"},
      {"/var/log/corvantis/agent.log", "/var/log/corvantis", "agent.log"},
      {"logs/", "logs", "corvantis.log"},
      {"logs/..", "logs", "corvantis.log"},
      {"logs/\xff.log", "logs", "corvantis.log"},
      {" spaced name.log ", ".", " spaced name.log "},
  };
  for (const auto& [file, directory, name] : cases) {
    const auto location = log_file_location(file);
    EXPECT_EQ(location.directory.string(), directory) << file;
    EXPECT_EQ(location.name, name) << file;
  }
}

TEST_F(LoggingSetup, RecordsOfSpdlogsDefaultLoggerBecomeEvents) {
  bootstrap::LoggingConfig config;
  config.file = "";
  testing::internal::CaptureStdout();
  auto handles = init_logging(config);
  // Goes through spdlog's own default logger, which init_logging has replaced with an unnamed one,
  // hence the target "spdlog" with no suffix.
  spdlog::info("legacy {}", 1);
  spdlog::debug("too verbose");
  flush_outputs();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(buffered(*handles.log_buffer), std::vector<std::string>{"INFO spdlog legacy 1"});
}

TEST_F(LoggingSetup, BareFileNameIsWrittenInTheWorkingDirectory) {
  std::filesystem::create_directories(dir_);
  const auto previous = std::filesystem::current_path();
  // The path is relative, so the directory has to change before set-up opens the file.
  std::filesystem::current_path(dir_);
  bootstrap::LoggingConfig config;
  config.file = "agent.log";
  config.file_rotation = "Hourly";  // not "hourly": rolls daily
  const std::chrono::system_clock::time_point fixed{std::chrono::hours(24 * 20513 + 17)};
  testing::internal::CaptureStdout();
  auto handles = init_logging(config, [=] { return fixed; });
  CORVANTIS_LOG_INFO("corvantis_agent", "hello");
  flush_outputs();
  testing::internal::GetCapturedStdout();
  // The queued line is written out before the working directory changes back, since the writer was
  // given "." as its directory.
  handles.file_guard.reset();
  std::filesystem::current_path(previous);
  EXPECT_THAT(read_file(dir_ / "agent.log.2026-03-01"), HasSubstr("corvantis_agent: hello\n"));
}

TEST_F(LoggingSetup, UncreatableDirectoryWarnsAndUnopenableFileStopsStartUp) {
  std::filesystem::create_directories(dir_);
  // The temporary stream closes at the end of the statement, leaving an ordinary file where the
  // log path needs a directory.
  std::ofstream(dir_ / "plain") << "a file, not a directory";
  bootstrap::LoggingConfig config;
  config.file = (dir_ / "plain" / "logs" / "agent.log").string();
  testing::internal::CaptureStderr();
  // Both outcomes come from one call: creating the directory fails with a warning and set-up goes
  // on, then opening the file fails and throws.
  EXPECT_THROW(init_logging(config), corvantis::Error);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("warning: could not create log directory " + (dir_ / "plain" / "logs").string() + ": "));
}

TEST_F(LoggingSetup, ColoursAreOffOnlyForNonEmptyNoColor) {
  unsetenv("NO_COLOR");
  EXPECT_TRUE(console_colours_from_env());
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(console_colours_from_env());
  // A value that is not valid UTF-8 counts as unset, so colours stay on.
  setenv("NO_COLOR", "\xff", 1);
  EXPECT_TRUE(console_colours_from_env());
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(console_colours_from_env());

  for (const bool colours : {true, false}) {
    install_outputs({Route{*Filter::parse("info"), make_console_output(colours)}});
    testing::internal::CaptureStdout();
    CORVANTIS_LOG_WARN("corvantis_agent", "coloured?", field("note", "two words"));
    flush_outputs();
    const auto line = testing::internal::GetCapturedStdout();
    // Escape codes must be present exactly when colours were asked for; the text after the level
    // is the same either way.
    EXPECT_EQ(line.find("\x1b[") != std::string::npos, colours) << line;
    EXPECT_THAT(line, HasSubstr("corvantis_agent: coloured? note=\"two words\"\n"));
  }
}

// A line break inside a message or field must not start a new console line, or logged data could
// pass for a separate event. Breaks come out as the two characters \n, quotes inside a quoted
// value get a backslash, and the one real line break is the line's own end.
TEST_F(LoggingSetup, ConsoleLineEscapesControlCharacters) {
  install_outputs({Route{*Filter::parse("info"), make_console_output(false)}});
  testing::internal::CaptureStdout();
  CORVANTIS_LOG_INFO("corvantis_agent", "line one\nforged line", field("user", "a\"b\r\n"));
  flush_outputs();
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("line one\\nforged line user=\"a\\\"b\\r\\n\"\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Standard output that nobody reads (a full pipe) never holds up the thread that logs: lines
// beyond the queue are dropped, the newest first, and the queued ones still arrive once the
// pipe is read again. When the writer thread first runs is up to the scheduler: it may take a
// batch early and let a few later lines in, so what is checked is the bound, not which late
// line is missing.
TEST_F(LoggingSetup, ABlockedConsoleNeverBlocksTheCallerAndDropsNewLines) {
  constexpr int kQueueLines = 50;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A small pipe fills after a few lines. The kernel may round the size, so the size it reports is
  // the one used in the bound below.
  const int pipe_size = ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipe_size, 0);
  // Pushes out text buffered by earlier tests, which would otherwise end up in the pipe.
  std::fflush(stdout);
  // Keeps the real standard output for restoring later. The pipe's writing end is then left open
  // only as descriptor 1, which the reader depends on to see the end.
  const int saved = ::dup(1);
  ::dup2(pipe_fds[1], 1);
  ::close(pipe_fds[1]);

  install_outputs({Route{*Filter::parse("info"), make_console_output(false, kQueueLines)}});
  // Runs in another thread so that a blocked caller shows up as a timeout. 2000 lines of over 200
  // bytes make more than 400,000 bytes, far beyond what the pipe and the queue can hold.
  auto emitting = std::async(std::launch::async, [] {
    for (int i = 0; i < 2000; ++i) CORVANTIS_LOG_INFO("corvantis_test", "console line", field("i", i), field("pad", std::string(200, 'p')));
  });
  const bool returned = emitting.wait_for(30s) == std::future_status::ready;

  // Read the pipe to its end in the background (before anything reports to standard output),
  // let the queue drain, then give standard output back, which closes the pipe's last writer.
  auto reading = std::async(std::launch::async, [fd = pipe_fds[0]] {
    std::string all;
    char buf[65536];
    // Ends when read returns 0, which happens once the last writing descriptor of the pipe is
    // closed.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return all;
  });
  EXPECT_TRUE(returned) << "the caller waited for standard output";
  if (returned) emitting.get();
  // Must follow the start of the reader: with the pipe still full, the queue could not drain.
  flush_outputs();
  install_outputs({Route{*Filter::parse("info"), make_console_output(false)}});
  // Moves what standard output's own buffer still holds into the pipe, before descriptor 1 points
  // elsewhere.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // Waiting here works only because descriptor 1 has just been switched back; earlier, the reader
  // would never have seen the end.
  const std::string out = reading.get();

  // Kept while the pipe was blocked: what the pipe and standard output's own buffer took (lines
  // are over 200 bytes), the batch the writer held and a full queue. Everything else was dropped.
  const auto lines = std::count(out.begin(), out.end(), '\n');
  // With a pipe of 4096 bytes and a BUFSIZ of 8192 this is 12288 / 200 = 61, plus 100, so at most
  // 161 of the 2000 lines.
  EXPECT_LE(lines, (pipe_size + BUFSIZ) / 200 + 2 * kQueueLines);
  // The oldest lines were kept, in order: new ones are the ones dropped.
  for (int i = 0; i < kQueueLines; ++i) {
    // The trailing space keeps "i=1" from matching "i=10".
    EXPECT_THAT(out, HasSubstr("console line i=" + std::to_string(i) + " ")) << i;
  }
}

TEST(ConsoleLine, TimeLevelAndPayload) {
  const Field fields[] = {field("n", 5)};
  const Event event{Level::Warn, "corvantis_agent", "disk low", fields};
  // The same instant as the fixed clock above, 20513 days and 17 hours after the epoch, plus
  // 123456 microseconds to check all six digits.
  const std::chrono::system_clock::time_point at{std::chrono::microseconds(1'772'384'400'123'456)};
  // The level is padded on the left to five characters, so "WARN" follows two spaces.
  EXPECT_EQ(format_line(event, at), "2026-03-01T17:00:00.123456Z  WARN corvantis_agent: disk low n=5\n");
  // Colour codes enclose only the padded level; time, target and fields are unchanged.
  EXPECT_EQ(format_line(event, at, true),
            "2026-03-01T17:00:00.123456Z \x1b[33m\x1b[1m WARN\x1b[m corvantis_agent: disk low n=5\n");
}

}  // namespace setup_test
}  // namespace corvantis::logging
