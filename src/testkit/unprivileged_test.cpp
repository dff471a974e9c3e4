/*
 * Checks that the callback is refused a file it has no permission for, whoever runs the suite, and
 * that both a returned text and an exception's text reach the parent.
 */
#include "testkit/unprivileged.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvantis::testkit {
namespace unprivileged_test {

TEST(RunUnprivileged, TheBodyMeetsFilePermissionsAndItsResultComesBack) {
  // The process id in the name keeps test processes running at the same time apart.
  const auto file = std::filesystem::temp_directory_path() /
                    ("testkit-unprivileged-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  std::filesystem::permissions(file, std::filesystem::perms::none);
  const std::string got = run_unprivileged([&] {
    std::FILE* f = std::fopen(file.c_str(), "r");
    // errno is saved at once, since the later calls may overwrite it before the message is built.
    const int err = errno;
    if (f) std::fclose(f);
    return std::string(::geteuid() == 0 ? "root " : "user ") + (f ? "read it" : std::strerror(err));
  });
  std::filesystem::remove(file);
  EXPECT_EQ(got, "user Permission denied");
  EXPECT_EQ(run_unprivileged([]() -> std::string { throw std::runtime_error("boom"); }),
            "exception: boom");
}

}  // namespace unprivileged_test
}  // namespace corvantis::testkit
