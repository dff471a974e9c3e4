// Operators' regular expressions (syslog binding patterns), compiled with RE2 so matching time
// stays linear in the message whatever the pattern. Patterns are written in the usual Perl-like
// dialect; what RE2 spells differently is translated first: `(?<name>...)` becomes
// `(?P<name>...)`, and `\d`, `\w`, `\s` (and their negations outside brackets) match Unicode
// digits, word characters and white space rather than ASCII only. Validation and ingest compile
// through this one function so a pattern that passes validation behaves the same at ingest.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvantis::dsl {

// The pattern as RE2 reads it.
std::string translate_pattern(std::string_view pattern);

// The compiled pattern (immutable, safe to share between threads), or RE2's error text.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_pattern(std::string_view pattern);

}  // namespace corvantis::dsl
