// File access of the configuration: whole-file reads with the failure described, and the
// atomic replacement used by the storage rewrite.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace corvantis::bootstrap::detail {

// The file's text; nothing when it does not exist; the error's description (the operating
// system's text, or "stream did not contain valid UTF-8") on any other failure.
std::expected<std::optional<std::string>, std::string> read_text_file(const std::string& path);

// Replaces the file at `path` with `contents`: a temporary file with mode 0600 in the same
// directory, flushed to disk, then renamed over the target. On failure the target is left
// as it was and the temporary file is removed. A symbolic link at `path` is followed so the
// link itself stays in place. Returns the error's description on failure.
std::expected<void, std::string> replace_file_atomically(const std::string& path,
                                                         const std::string& contents);

}  // namespace corvantis::bootstrap::detail
