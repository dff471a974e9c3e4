/*
 * Reads a whole text file, and replaces a file by way of a temporary one so that its path leads to
 * either the old or the new contents. A failed system call is turned into a description and
 * returned as std::unexpected. Both functions hold their descriptors in Fd, which closes them on
 * early returns.
 */
#include "bootstrap/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/text.hpp"

namespace corvantis::bootstrap::detail {

namespace {

std::string os_error(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, reporting the result (close can report a failed delayed write).
  int close() noexcept {
    const int r = ::close(fd_);
    // Cleared even when close failed, so the destructor does not close a number that may since
    // belong to another file.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> read_text_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error(errno));
  }
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, as a character may be split between two reads.
  if (!text::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> replace_file_atomically(const std::string& path,
                                                         const std::string& contents) {
  namespace fs = std::filesystem;
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    // Replace what the link points at, not the link.
    const auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Staying in the target's directory keeps the rename within one filesystem, where it is atomic:
  // c.toml gets .c.toml.tmp- plus six characters chosen by mkstemp.
  std::string name = ".";
  name += target.filename().native();
  name += ".tmp-XXXXXX";
  std::string tmpl = (dir / name).native();

  // mkstemp creates the file with mode 0600 and O_EXCL, so it is never readable by others.
  Fd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // Takes errno by value, because unlink may overwrite it.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may take fewer bytes than asked, so the next pass continues from done.
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete contents.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here leaves the new file in place.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return {};
}

}  // namespace corvantis::bootstrap::detail
