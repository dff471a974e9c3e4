// Files built into the program (the web UI), looked up by relative name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvantis::http {

struct EmbeddedAsset {
  std::string_view name;     // relative to the UI's build folder, "/"-separated
  std::string_view content;  // static storage, lives as long as the program
  std::string_view sha256;   // lower-case hex
  std::int64_t modified_unix;
};

// The web UI files of this build, sorted by name in byte order; empty when the program was
// built before the UI.
std::span<const EmbeddedAsset> web_ui_assets();

// The entry named `name` after every "\" is read as "/"; `table` must be sorted by name.
std::optional<EmbeddedAsset> find_embedded_asset(std::span<const EmbeddedAsset> table, std::string_view name);
inline std::optional<EmbeddedAsset> find_embedded_asset(std::string_view name) {
  return find_embedded_asset(web_ui_assets(), name);
}

}  // namespace corvantis::http
