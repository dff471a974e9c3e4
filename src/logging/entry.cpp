/*
 * Turns log events into stored entries and keeps the newest ones in a fixed-size ring in memory.
 * Pushes, queries and snapshots share one mutex, and both readers copy entries out through the
 * same newest-first walk. Queries rely on the level ranking and the Unicode lower-casing defined
 * here to compare levels and search text without regard to case.
 */
#include "logging/entry.hpp"

#include <algorithm>
#include <locale.h>
#include <wctype.h>

#include "core/text.hpp"

namespace corvantis::logging {

// When names repeat, a text value beats a non-text one in either order; among text values the last
// wins, among the others the first. A field named "message" never lands in the field map.
LogEntry LogEntry::from_event(const Event& event) {
  LogEntry entry;
  std::optional<std::string> message;
  // The event's own message is a formatted value: it fills the message first, and a text
  // field named "message" replaces it.
  if (!event.message.empty()) message = std::string(event.message);

  for (const auto& f : event.fields) {
    if (is_text(f.value)) {
      auto text = render(f.value);
      if (f.name == "message") {
        message = std::move(text);
      } else {
        entry.fields.insert_or_assign(std::string(f.name), std::move(text));
      }
    } else if (f.name == "message") {
      // A non-text "message" only fills a gap: it is ignored if the event had a message or an
      // earlier field set one.
      if (!message) message = render(f.value);
    } else {
      const auto name = std::string(f.name);
      if (!entry.fields.contains(name)) entry.fields.emplace(name, render(f.value));
    }
  }

  entry.level = std::string(level_name(event.level));
  if (event.level == Level::Error) {
    // An Error event whose `fatal` field reads "true" is stored as FATAL without that field. At
    // other levels the field stays as it is.
    if (auto it = entry.fields.find("fatal"); it != entry.fields.end() && it->second == "true") {
      entry.level = "FATAL";
      entry.fields.erase(it);
    }
  }
  entry.target = std::string(event.target);
  entry.message = message.value_or(std::string());
  entry.timestamp = std::chrono::system_clock::now();
  return entry;
}

// Lower ranks are more severe, and only ASCII case is ignored: "warn" gives 2. Unknown names give
// 6, below TRACE.
unsigned log_level_rank(std::string_view level) noexcept {
  static constexpr std::string_view kNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (unsigned rank = 0; rank < std::size(kNames); ++rank) {
    const auto name = kNames[rank];
    if (level.size() == name.size() &&
        std::equal(level.begin(), level.end(), name.begin(), [](char a, char b) {
          return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
        })) {
      return rank;
    }
  }
  return 6;
}

std::shared_ptr<LogBuffer> LogBuffer::create(std::uint64_t size) {
  return std::make_shared<LogBuffer>(size);
}

// A size of 0 becomes 1, so a push always has a slot to write and the modulo in it never divides
// by zero.
LogBuffer::LogBuffer(std::uint64_t size) : capacity_(std::max<std::uint64_t>(size, 1)) {
  // Reserve up front for ordinary sizes; a huge configured size grows as entries arrive
  // instead of claiming its whole memory at start.
  slots_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, 1u << 16)));
}

void LogBuffer::push(LogEntry entry) {
  std::lock_guard lock(mutex_);
  if (slots_.size() < capacity_) {
    slots_.push_back(std::move(entry));
    return;
  }
  // Once full, head_ marks the oldest slot. With a, b, c and head_ 0, pushing d gives d, b, c and
  // head_ 1.
  slots_[head_] = std::move(entry);
  head_ = (head_ + 1) % slots_.size();
}

// The caller must hold mutex_. With d, b, c and head_ 1 the walk visits slots 0, 2, 1, so d, c, b.
// An empty buffer skips the loop, and so the modulo by zero.
template <class F>
void LogBuffer::walk_newest_first(F&& f) const {
  const auto n = slots_.size();
  for (std::size_t i = 0; i < n; ++i) f(slots_[(head_ + n - 1 - i) % n]);
}

std::vector<LogEntry> LogBuffer::query(const Query& q) const {
  // An unknown level in the query ranks 6 and lets every entry through, while an entry with an
  // unknown level fails any known filter.
  const auto max_rank = q.level ? log_level_rank(*q.level) : 6u;
  const auto search = q.search ? std::optional(to_lower_unicode(*q.search)) : std::nullopt;
  std::vector<LogEntry> out;
  std::lock_guard lock(mutex_);
  walk_newest_first([&](const LogEntry& e) {
    if (q.level && log_level_rank(e.level) > max_rank) return;
    if (q.target && !e.target.starts_with(*q.target)) return;
    // Both time bounds are inclusive.
    if (q.since && e.timestamp < *q.since) return;
    if (q.until && e.timestamp > *q.until) return;
    if (search && !search->empty() &&
        to_lower_unicode(e.message).find(*search) == std::string::npos &&
        to_lower_unicode(e.target).find(*search) == std::string::npos) {
      return;
    }
    out.push_back(e);
  });
  return out;
}

std::vector<LogEntry> LogBuffer::snapshot() const {
  std::vector<LogEntry> out;
  std::lock_guard lock(mutex_);
  out.reserve(slots_.size());
  walk_newest_first([&](const LogEntry& e) { out.push_back(e); });
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Made once and kept for the life of the process, leaving the global locale alone. It is null if
// the system lacks C.UTF-8, so callers check it.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_cased_letter(char32_t c) {
  const auto loc = utf8_locale();
  return loc && (iswupper_l(static_cast<wint_t>(c), loc) || iswlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

// Without the locale, letters outside ASCII stay as they are, apart from the two special cases
// below.
std::string to_lower_unicode(std::string_view text) {
  const auto loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t previous = 0;  // 0: none (start of text or after an invalid byte)
  while (pos < text.size()) {
    const auto start = pos;
    const auto decoded = text::decode_utf8(text, pos);
    if (!decoded) {
      // An invalid byte is copied unchanged and decoding resumes at the very next byte, so nothing
      // is lost.
      out += text[start];
      pos = start + 1;
      previous = 0;
      continue;
    }
    const char32_t c = *decoded;
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (c == 0x130) {
      // Capital I with dot above lower-cases to i followed by a combining dot.
      out += "i\xcc\x87";
    } else if (c == 0x3a3) {
      // Capital sigma at the end of a word takes its final form.
      std::size_t next_pos = pos;
      const auto next = next_pos < text.size() ? text::decode_utf8(text, next_pos) : std::nullopt;
      // A sigma ending a word follows a cased letter and has none after it; one standing alone
      // takes the ordinary form. The look-ahead uses its own position, so the next character is
      // still processed.
      const bool final_form = previous != 0 && is_cased_letter(previous) && !(next && is_cased_letter(*next));
      text::append_utf8(out, final_form ? 0x3c2 : 0x3c3);
    } else {
      const auto lower = loc ? towlower_l(static_cast<wint_t>(c), loc) : static_cast<wint_t>(c);
      text::append_utf8(out, static_cast<char32_t>(lower));
    }
    previous = c;
  }
  return out;
}

}  // namespace corvantis::logging
