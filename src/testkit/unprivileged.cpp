/*
 * Runs a callback in a forked child under an ordinary user's ids and carries its text back over a
 * pipe. The parent forks, reads the pipe until it closes, and only then reaps the child and checks
 * its exit status. In the child, privileges are dropped before the callback starts, and its result
 * or exception text is the only thing written. The same choice of user serves the chown helper, so
 * a file handed over belongs to the user the callback runs as.
 */
#include "testkit/unprivileged.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace corvantis::testkit {
namespace {

// A single write may take only part of the text, so this loops from the first unsent byte. An
// interrupted call is retried; another error ends the loop, and the reader gets the shorter text.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

UserIds unprivileged_user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  if (const passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid};
  return {65534, 65534};
}

void hand_to_unprivileged_user(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  const UserIds u = unprivileged_user();
  if (::chown(path.c_str(), u.uid, u.gid) != 0)
    ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
}

std::string run_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0) {
      const UserIds u = unprivileged_user();
      // The user id goes last: once root is given up, the process may no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0) {
        write_all(fds[1], std::string("cannot drop privileges: ") + std::strerror(errno));
        ::_exit(2);
      }
    }
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    } catch (...) {
      out = "exception: unknown";
    }
    write_all(fds[1], out);
    // No exit handlers or destructors of the parent's objects run in the child.
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading to end of file comes before waitpid, because a child with more text than the pipe
  // holds would block in write and never exit. End of file can arrive only since the parent has
  // closed its own write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "the unprivileged child failed (status " << status << "): " << out;
  return out;
}

}  // namespace corvantis::testkit
