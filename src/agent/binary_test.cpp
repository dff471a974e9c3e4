// The built executable, run as operators run it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the agent with `env` prepended to its command line and the given arguments.
Outcome run_agent(const std::string& env, const std::string& args = "") {
  const auto dir = std::filesystem::temp_directory_path() / ("agent-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "out", err = dir / "err";
  const std::string cmd = "cd " + dir.string() + " && env " + env + " " + CORVANTIS_AGENT_BINARY + " " + args +
                          " >" + out.string() + " 2>" + err.string();
  const int raw = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  std::filesystem::remove_all(dir);
  return o;
}

TEST(AgentBinary, BrokenConfigurationFailsBeforeAnyLogging) {
  const auto cfg = std::filesystem::temp_directory_path() / ("broken-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(cfg) << "[server]\naddr = \n";
  // Arguments change nothing: the same failure with or without them.
  for (const std::string args : {"", "--help extra"}) {
    const Outcome o = run_agent("CONFIG_FILE=" + cfg.string(), args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("FATAL: loading config.toml\n\nCaused by:\n    ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("TOML parse error at line 2, column"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << "nothing may be logged before logging is installed";
  }
  std::filesystem::remove(cfg);
}

TEST(AgentBinary, InvalidConfigurationNamesTheKey) {
  const auto cfg = std::filesystem::temp_directory_path() / ("invalid-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(cfg) << "[storage]\ndefault_database = \"nowhere\"\n";
  const Outcome o = run_agent("CONFIG_FILE=" + cfg.string());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("FATAL: loading config.toml\n\nCaused by:\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("storage.default_database"), std::string::npos) << o.err;
  std::filesystem::remove(cfg);
}

}  // namespace
