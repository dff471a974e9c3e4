// The configuration file: any text is read into the configuration or refused with a message,
// never a crash; a configuration that reads and validates has its storage section rewritten
// the way the configuration API rewrites the file, and the rewritten text reads back to the
// same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "bootstrap/config.hpp"
#include "bootstrap/storage_rewrite.hpp"
#include "core/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvantis::bootstrap::Config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Config> config;
  try {
    config = Config::parse_toml(text);
  } catch (const corvantis::Error& e) {
    if (e.message().empty()) std::abort();
    return 0;
  }
  try {
    config->validate();
  } catch (const corvantis::Error& e) {
    if (e.message().empty()) std::abort();
    return 0;
  }
  std::string table;
  try {
    table = corvantis::bootstrap::storage_table_text(config->storage,
                                                     corvantis::bootstrap::detect_newline(text));
  } catch (const corvantis::Error&) {
    return 0;  // a value without a TOML form
  }
  const std::string spliced = corvantis::bootstrap::splice_storage_table(text, table);
  try {
    const Config again = Config::parse_toml(spliced);
    if (!(again == *config)) std::abort();
  } catch (const corvantis::Error&) {
    std::abort();
  }
  return 0;
}
