// Runs part of a test as an ordinary user. Root passes every file-permission check, and the
// test suite runs as root in CI and in containers, so a test of a "Permission denied" path
// would otherwise never see the failure it is about. The body runs in a forked child that
// drops to the user `nobody` when the test runs as root (and keeps the caller's identity
// otherwise); only its text result comes back.
//
// Use it from single-threaded test code: the child is a fork of the whole test process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace corvantis::testkit {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The user `run_unprivileged` runs as: `nobody` under root, the caller otherwise.
UserIds unprivileged_user();

// Gives `path` to that user (a no-op when the test does not run as root), so that the
// permission bits a test sets apply to the user who runs the body.
void hand_to_unprivileged_user(const std::filesystem::path& path);

// Runs `body` as `unprivileged_user()` in a child process and returns its result. An
// exception escaping `body` comes back as "exception: <what>"; a child that cannot drop its
// privileges or does not finish normally fails the calling test.
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace corvantis::testkit
