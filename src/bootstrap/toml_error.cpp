#include "bootstrap/toml_error.hpp"

#include <algorithm>

namespace corvantis::bootstrap::detail {

std::string render_toml_error(std::string_view text, std::size_t line, std::size_t column,
                              std::size_t width, std::string_view reason) {
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  // Find the offending line (lines end at LF; a CR before it is not shown).
  std::string_view rest = text;
  for (std::size_t l = 1; l < line && !rest.empty(); ++l) {
    const auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  std::string_view line_text = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  // Error reports reach consoles and logs: a database password on the offending line is
  // masked, character for character so the marker still lines up.
  std::string masked(line_text);
  if (const auto key = masked.find("password"); key != std::string::npos) {
    if (const auto eq = masked.find('=', key); eq != std::string::npos) {
      for (std::size_t i = eq + 1; i < masked.size(); ++i) {
        const auto c = static_cast<unsigned char>(masked[i]);
        if ((c & 0xC0) == 0x80) {
          masked.erase(i--, 1);  // one mark per character
        } else if (c != ' ' && c != '\t') {
          masked[i] = '*';
        }
      }
    }
  }
  const std::string_view shown = masked;

  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column);
  out += "\n" + gutter + " |\n" + number + " | ";
  out.append(shown);
  out += "\n" + gutter + " | ";
  // The marker stands under the column-th code point; tabs are kept so it lines up.
  std::size_t cp = 1;
  for (std::size_t i = 0; i < shown.size() && cp < column; ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if ((c & 0xC0) == 0x80) continue;
    out += c == '\t' ? '\t' : ' ';
    ++cp;
  }
  for (; cp < column; ++cp) out += ' ';
  out.append(std::max<std::size_t>(width, 1), '^');
  out += "\n";
  out.append(reason);
  return out;
}

}  // namespace corvantis::bootstrap::detail
