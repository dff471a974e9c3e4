/*
 * Rewrites Perl-like patterns into RE2 syntax and compiles the result. `translate_pattern` makes
 * one left-to-right pass, tracking whether it is inside brackets, and `compile_pattern` hands its
 * output to RE2. The translation reports no errors of its own: malformed input is passed on for
 * RE2 to judge.
 */
#include "dsl/pattern.hpp"

#include <re2/re2.h>

namespace corvantis::dsl {

namespace {

// Unicode forms of the Perl classes, without their brackets, so they also fit inside a
// bracket expression.
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpace =
    "\\t\\n\\v\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      std::string_view body;
      bool negated = false;
      switch (n) {
        case 'd': body = kDigit; break;
        case 'w': body = kWord; break;
        case 's': body = kSpace; break;
        case 'D': body = kDigit, negated = true; break;
        case 'W': body = kWord, negated = true; break;
        case 'S': body = kSpace, negated = true; break;
        default: break;
      }
      // A negated set cannot be spliced into another bracket expression as a plain list of
      // members, so inside brackets only the positive forms are expanded.
      if (!body.empty() && (!negated || !in_class)) {
        if (in_class) {
          out += body;
        } else {
          // The brackets make the set a single item for a following quantifier: `\d+` becomes
          // `[\p{Nd}]+`.
          out += negated ? "[^" : "[";
          out += body;
          out += ']';
        }
      } else {
        // Any other escape (a negated class inside brackets included) is RE2's own.
        out += c;
        out += n;
      }
      // Skipping the escaped character keeps `\[` and `\]` from opening or closing a class.
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    // `(?<=` and `(?<!` are lookbehinds, not names, so they pass through unchanged.
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      // Together with the loop's own increment this skips the three characters of `(?<`, so the
      // name is copied next.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_pattern(std::string_view pattern) {
  RE2::Options options;
  // Errors go back to the caller as text, so RE2 need not log them too.
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto re = std::make_shared<const re2::RE2>(translate_pattern(pattern), options);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

}  // namespace corvantis::dsl
