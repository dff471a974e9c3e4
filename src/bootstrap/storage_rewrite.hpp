// Rewriting the storage section of the configuration file through the configuration API:
// only the storage entry changes, every other byte of the file is kept, and the file is
// replaced atomically with mode 0600. The policy (validate, then write) is storage_rewrite.cpp,
// the table writer storage_table.cpp, the text scanner and splice storage_splice.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bootstrap/config.hpp"
#include "core/error.hpp"

namespace corvantis::bootstrap {

// Validates the file's configuration with `storage` in place of its storage section, then
// writes that section into the file. Throws corvantis::Error whose outermost message is the
// failing step's context ("the resulting config would be invalid", "reading {path}",
// "parsing existing {path} to merge the update in", "serializing the updated storage
// config", "writing {path}", the last a StorageFileWriteError) over the cause. On any failure
// the file is left as it was.
// Concurrent calls in one process are serialised.
void update_storage_config(const std::string& path, const StorageConfig& storage);

// The failure of "writing {path}": the new text was valid, but the file could not be replaced
// (a full disk, an I/O error, a folder the process may not write). The machine's fault, not the
// request's.
class StorageFileWriteError : public Error {
 public:
  explicit StorageFileWriteError(Error e) : Error(e.chain()) {}
};

// The storage section an update of the file starts from: none for a missing or blank file,
// else the file's own section, read but not validated (the validation of the merged result
// decides). A file that exists but does not load never stands for an empty section, so an
// update cannot drop the databases or the routing it holds. Throws with the update's
// messages: "reading {path}"; "parsing existing {path} to merge the update in" for text that
// is no TOML; "the resulting config would be invalid" when a section does not read.
StorageConfig current_storage_section(const std::string& path);

// A whole update as one step: the current section, `change` applied to it, and the rewrite,
// with no other update of this process in between. Answers the section as it was before.
// Throws as current_storage_section and update_storage_config do; the file is then unchanged.
StorageConfig change_storage_config(const std::string& path,
                                    const std::function<StorageConfig(const StorageConfig&)>& change);

// The "[storage]" table as the rewrite writes it: one-line inline `databases`, then
// `default_database` when set, then an inline `routing` of the set domains. Throws
// corvantis::Error when a value has no TOML form (an integer above 2^63-1).
std::string storage_table_text(const StorageConfig& storage, std::string_view newline = "\n");

// The document text with its storage entry (root dotted keys, "[storage...]" and
// "[[storage...]]" tables with the comments directly above them) replaced by `table`, or
// `table` appended when there is none. `text` must be valid TOML.
std::string splice_storage_table(std::string_view text, std::string_view table);

// "\r\n" when the text's first line ends so, else "\n": the line ending the rewrite keeps.
std::string_view detect_newline(std::string_view text);

}  // namespace corvantis::bootstrap
