// PuTTY private key files (.ppk), which libssh does not read: converted to the OpenSSH
// private-key text that it does.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::ssh {

// True when the text starts like a PuTTY key file.
bool is_putty_key(std::string_view text) noexcept;

// The same key as an unencrypted OpenSSH private-key text, or the reason it cannot be read.
std::expected<std::string, std::string> putty_key_to_openssh(std::string_view text,
                                                              const std::optional<std::string>& passphrase);

}  // namespace corvantis::ssh
