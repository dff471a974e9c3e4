/*
 * Converts bytes to padded base64 text and back through two constant tables, the alphabet and an
 * inverse built from it at compile time. Encoding packs three bytes into 24 bits and emits four
 * symbols. Decoding checks symbols, length and padding before it shifts anything into its bit
 * accumulator, and checks the leftover bits last; a failure returns a message, never partial
 * output.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace corvantis::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet, '=' among them, so an '=' ahead of the trailing padding
  // is reported as an invalid symbol.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts, a byte of 0x80 or more would sign-extend where char is signed
    // and overwrite its neighbours' bits.
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols with four zero bits to spare: "a" (0x61) gives 24 and 16, so
  // "YQ==".
  if (rest == 1) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  // Count the padding at the end; anything else must be an alphabet symbol.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t data_len = text.size() - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] < 0) {
      return std::unexpected(invalid_symbol(static_cast<unsigned char>(text[i]), i));
    }
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  // The length is a multiple of four here, so "A===" is what fails.
  if (pad > 2 || (pad > 0 && data_len % 4 < 2)) return std::unexpected(std::string("Invalid padding."));

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Older bits fall off the top harmlessly: at most 12 low bits are pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits of the last symbol that carry no data must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "YR==" ends here: R is 17, whose low four bits are 0001.
    return std::unexpected("Invalid last symbol " +
                           std::to_string(static_cast<unsigned char>(text[data_len - 1])) + ", offset " +
                           std::to_string(data_len - 1) + ".");
  }
  return out;
}

}  // namespace corvantis::base64
