/*
 * Converts bytes to hexadecimal or percent-escaped text and back, using the digit helpers of the
 * header. Both decoders share one loop and differ only in how they treat '+'. Malformed escapes
 * are copied through, so decoding has no failure result.
 */
#include "core/percent.hpp"

namespace corvantis::text {

namespace {

std::string decode_escapes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text; in "%4" the '%' is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skipping the digits means decoded bytes are not examined again: "%2541" becomes "%41",
        // and "%2B" stays a plus even in form data.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string hex_encode(std::string_view bytes, std::string_view separator) {
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(separator);
    append_hex_byte(out, static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes, std::string_view separator) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), separator);
}

std::string hex_u64(std::uint64_t value) {
  std::string out(16, '0');
  // Fills from the right, lowest four bits first: 0xabc puts 'c' at 15, 'b' at 14 and 'a' at 13.
  // Testing `i` before the decrement stops the unsigned index at zero.
  for (std::size_t i = 16; i-- > 0; value >>= 4) out[i] = hex_digit(static_cast<unsigned>(value & 0xF));
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Only a lower bound, since each escaped byte grows to three characters.
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The ranges are ASCII only, so each byte of a multi-byte UTF-8 character is escaped
    // separately.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(ch);
    else
      append_percent_escape(out, c);
  }
  return out;
}

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::string form_percent_decode(std::string_view text) { return decode_escapes(text, true); }

}  // namespace corvantis::text
