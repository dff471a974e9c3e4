#include "ssh/putty_key.hpp"

namespace corvantis::ssh {

bool is_putty_key(std::string_view text) noexcept { return text.starts_with("PuTTY-User-Key-File-"); }

std::expected<std::string, std::string> putty_key_to_openssh(std::string_view, const std::optional<std::string>&) {
  return std::unexpected(std::string("PuTTY key files are not supported; convert the key to OpenSSH format"));
}

}  // namespace corvantis::ssh
