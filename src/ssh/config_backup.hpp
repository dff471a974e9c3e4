// What a stored device configuration looks like when it leaves the server: every line that
// carries a credential is cut after the first credential keyword in it and marked
// " [REDACTED]", so no character of the value survives, every line whose
// content changes on its own (uptimes, timestamps) is cut and marked " [NORMALIZED]"; and the
// line diff of two such texts, so a comparison of two backups shows real changes only.
//
// Pure functions of their texts: no state, no errors, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::config_backup {

inline constexpr std::string_view kRedacted = " [REDACTED]";
inline constexpr std::string_view kNormalized = " [NORMALIZED]";
inline constexpr std::string_view kDiffHeader = "--- left\n+++ right\n";
inline constexpr std::string_view kLargeChangeBlock =
    "@@ large configuration changed @@\n- [previous normalized configuration omitted]\n"
    "+ [current normalized configuration omitted]\n";
inline constexpr std::string_view kTruncatedMarker = "\n[diff truncated]\n";
// Above this many line pairs (the product of the two line counts) the diff is the fixed block.
inline constexpr std::uint64_t kMaxLinePairs = 4'000'000;
// The diff text, header included, is cut at this many bytes.
inline constexpr std::size_t kMaxDiffBytes = 262'144;

// Lines of a text: split at "\n", a "\r" right before it goes with it, a final "\n" starts
// no empty line, the empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// One line with its credential value redacted (cut after the credential keyword that comes
// first in the line) or its volatile value masked (cut after the first volatile keyword of the
// list that occurs); keywords match anywhere, ASCII letters in any case, and the kept part
// keeps the line's own case.
std::string normalize_line(std::string_view line);

// Every line normalised, joined by "\n" with none after the last.
std::string normalize_config(std::string_view text);

// The line diff of the normalised texts, left the earlier configuration: "" when they are
// equal, else the header and either one entry per line ("  ", "- ", "+ ") or, above the
// line-pair limit, the fixed block; cut at the byte limit on a character boundary.
std::string diff_configs(std::string_view left, std::string_view right);

}  // namespace corvantis::config_backup
