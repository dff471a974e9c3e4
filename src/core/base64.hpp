// Standard-alphabet base64 with "=" padding. The decoder is strict: padding where the length
// needs it, no other characters (white space included), and zero unused bits in the last
// character, so every stored text has exactly one accepted spelling.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvantis::base64 {

std::string encode(std::string_view bytes);

// On failure, the decoder's error text.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace corvantis::base64
