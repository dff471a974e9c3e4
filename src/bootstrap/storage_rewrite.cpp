#include "bootstrap/storage_rewrite.hpp"

#include "bootstrap/toml.hpp"

#include <mutex>

#include "bootstrap/file_io.hpp"
#include "bootstrap/toml_error.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::bootstrap {

namespace {

std::mutex& rewrite_mutex() {
  static std::mutex m;
  return m;
}

// The rewrite itself; the caller holds the rewrite lock.
void rewrite_storage_locked(const std::string& path, const StorageConfig& storage) {
  const auto read = detail::read_text_file(path);
  const std::string text = read && *read ? **read : std::string();

  // The configuration the file would hold afterwards. A file that is no valid TOML is
  // reported below when its text is merged; one whose sections do not read is refused here,
  // so the rewrite never writes over a configuration the process could not start with.
  Config next;
  if (read && !text.empty()) {
    bool syntax_ok = true;
    try {
      (void)toml::parse(text);
    } catch (const toml::parse_error&) {
      syntax_ok = false;
    }
    if (syntax_ok) {
      try {
        next = Config::parse_toml(text);
      } catch (const Error& e) {
        throw Error(path + ": " + e.message()).context("the resulting config would be invalid");
      }
    }
  }
  next.storage = storage;
  with_context("the resulting config would be invalid", [&] { next.validate(); });

  if (!read) throw Error(read.error()).context("reading " + path);

  const bool blank = text::trim_white_space(text).empty();
  toml::table others;
  if (!blank) {
    try {
      others = toml::parse(text);
      others.erase("storage");
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      throw Error(detail::render_toml_error(text, at.line, at.column, 1, e.description()))
          .context("parsing existing " + path + " to merge the update in");
    }
  }
  const std::string_view nl = blank ? std::string_view("\n") : detect_newline(text);

  const std::string table = with_context("serializing the updated storage config",
                                         [&] { return storage_table_text(storage, nl); });
  const std::string updated =
      blank ? table
            : with_context("parsing existing " + path + " to merge the update in",
                           [&] { return splice_storage_table(text, table); });
  // The new text must read back to exactly the requested section with every other value as
  // before; anything else would be a fault of the splice, and the file is then left alone.
  with_context("serializing the updated storage config", [&] {
    Config check;
    toml::table after;
    try {
      after = toml::parse(updated);
      check = Config::parse_toml(updated);
    } catch (const toml::parse_error& e) {
      throw Error(std::string("the rewritten file does not read back: ") +
                  std::string(e.description()));
    } catch (const Error& e) {
      throw Error("the rewritten file does not read back: " + e.message());
    }
    if (check.storage != storage)
      throw Error("the rewritten file reads back a different storage section");
    after.erase("storage");
    if (after != others) throw Error("the rewritten file changes a section other than storage");
  });

  if (auto written = detail::replace_file_atomically(path, updated); !written)
    throw StorageFileWriteError(Error(written.error()).context("writing " + path));
}

}  // namespace

void update_storage_config(const std::string& path, const StorageConfig& storage) {
  std::lock_guard lock(rewrite_mutex());
  rewrite_storage_locked(path, storage);
}

StorageConfig current_storage_section(const std::string& path) {
  const auto read = detail::read_text_file(path);
  if (!read) throw Error(read.error()).context("reading " + path);
  if (!*read || text::trim_white_space(**read).empty()) return StorageConfig{};
  const std::string& text = **read;
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw Error(detail::render_toml_error(text, at.line, at.column, 1, e.description()))
        .context("parsing existing " + path + " to merge the update in");
  }
  try {
    return Config::parse_toml(text).storage;
  } catch (const Error& e) {
    throw Error(path + ": " + e.message()).context("the resulting config would be invalid");
  }
}

StorageConfig change_storage_config(const std::string& path,
                                    const std::function<StorageConfig(const StorageConfig&)>& change) {
  std::lock_guard lock(rewrite_mutex());
  StorageConfig before = current_storage_section(path);
  rewrite_storage_locked(path, change(before));
  return before;
}

}  // namespace corvantis::bootstrap
