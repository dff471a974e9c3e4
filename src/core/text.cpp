/*
 * Checks, decodes, repairs, trims and encodes UTF-8 without a locale or shared state. decode_utf8
 * is the strict core: validation and trimming step through the text with it, and it moves the
 * position only on success. to_utf8_lossy returns valid input unchanged and otherwise walks the
 * bytes itself, because it must know how far a broken sequence was well formed, which decode_utf8
 * does not report.
 */
#include "core/text.hpp"

namespace corvantis::text {

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) noexcept {
  if (pos >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 has the right bit pattern but decodes to 0, below the 0x80
  // that two bytes must reach. Surrogates and values past 0x10FFFF are no scalar values either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

std::size_t invalid_utf8_offset(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t at = pos;
    if (!decode_utf8(s, pos)) return at;
  }
  return std::string_view::npos;
}

std::string to_utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  while (pos < s.size()) {
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++pos;
      continue;
    }
    std::size_t len = 0;
    // Narrowed below for four lead bytes, so that overlong forms, surrogates and values past
    // 0x10FFFF already fail at their second byte.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // A byte that can start no sequence leaves len at 0 and n at 1, so it is replaced alone. For
    // E2 82 41, n stops at 2: one replacement covers E2 82, and 41 is read afresh as a lead byte.
    std::size_t n = 1;  // bytes of the sequence that are well formed so far
    while (len != 0 && n < len && pos + n < s.size()) {
      const unsigned char b = byte(pos + n);
      const bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++n;
    }
    if (len != 0 && n == len) {
      out.append(s.substr(pos, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += n;
  }
  return out;
}

std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes are skipped, so each sequence counts once, by its lead byte.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto cp = decode_utf8(s, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    auto cp = decode_utf8(s, next);
    // The decoded value must reach exactly to end. With a space followed by a stray 80, start
    // lands on the space but next stops before the 80, so trimming ends and both bytes stay.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Takes the shortest form that fits: 0x20AC needs three bytes and becomes E2 82 AC. The value is
// not checked, so callers must pass a Unicode scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace corvantis::text
