// The standard library of strings and characters. Positions in strings count characters,
// not bytes; negative positions count from the end.

#include <algorithm>
#include <cstring>

#include "core/text.hpp"
#include "rhai/lib_support.hpp"

namespace corvantis::rhai::detail {

using namespace lib;

namespace {

// Registers the script functions for strings and characters and defines the two substring searches
// they rest on. Text is held as UTF-8 bytes: functions that take character positions decode it to
// UTF-32, work on that and encode the result, while contains, replace, remove and the separator
// splits search the bytes directly. Undecodable input becomes U+FFFD in decode, so such bytes do
// not survive a round trip through encode. Functions that change the string do so through a[0] and
// mostly return unit. Work that grows with the text is charged to the native context, generally
// before it is done.
std::u32string decode(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = text::decode_utf8(s, pos);
    if (!c) {
      c = U'\uFFFD';
      ++pos;
    }
    out.push_back(*c);
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (auto c : s) text::append_utf8(out, c);
  return out;
}

// Accepts a Char or a String and nothing else, which the SC mask on the callers' signatures
// ensures.
std::u32string decode_arg(const Value& v) {
  if (v.is(Kind::Char)) return std::u32string(1, v.as_char());
  return decode(v.as_string());
}

// The character offset of the first match of `needle` at or after character `start`, or -1.
std::int64_t find_chars(const std::u32string& hay, const std::u32string& needle, std::int64_t start) {
  std::int64_t n = static_cast<std::int64_t>(hay.size());
  // A negative start counts back from the end and stops at 0: with 5 characters, -2 becomes 3 and
  // -9 becomes 0.
  if (start < 0) start = std::max<std::int64_t>(0, n + start);
  // A start equal to the length is let through, since an empty needle still matches there.
  if (start > n) return -1;
  auto pos = find_text(hay, needle, static_cast<std::size_t>(start));
  return pos == std::u32string::npos ? -1 : static_cast<std::int64_t>(pos);
}

// Decodes a string argument, charged for the bytes it reads.
std::u32string decode_charged(NativeContext& c, const std::string& s) {
  c.charge(s.size());
  return decode(s);
}

}  // namespace

// Byte search that returns an offset from the beginning of `hay`, not from `from`. An empty needle
// matches at `from` itself, even at the very end, so callers that loop over matches must rule out
// an empty needle or they would not advance.
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // glibc's memmem switches to the two-way algorithm where a naive search would slow down.
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// Character search with the same contract as the byte version. Its time is linear in the two
// lengths, even for repetitive text where restarting at each position would be quadratic.
std::size_t find_text(std::u32string_view hay, std::u32string_view needle, std::size_t from) {
  if (from > hay.size()) return std::u32string_view::npos;
  if (needle.empty()) return from;
  // The subtraction cannot wrap, because `from` was checked against the size above.
  if (needle.size() > hay.size() - from) return std::u32string_view::npos;
  // Knuth-Morris-Pratt: `border[i]` is the length of the longest proper border of needle[0..i].
  std::vector<std::size_t> border(needle.size(), 0);
  // Starts at 1 because a single character has no proper border. For "abab" the table becomes 0,
  // 0, 1, 2.
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  // `k` is how much of the needle matches up to hay[i]; a mismatch shortens it through the table
  // and `i` never moves back. Searching "aaab" for "aab" (borders 0, 1, 0), k is 2 after two
  // characters, drops to 1 and returns to 2 on the third, and reaches 3 at i = 3, giving 3 + 1 - 3
  // = 1.
  for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = border[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::u32string_view::npos;
}

void register_string_lib(FnRegistry& r) {
  for (const char* n : {"len", "get$len"})
    r.add(n, {S}, [](NativeContext& c, Args a) {
      c.charge(a[0]->as_string().size());  // characters are counted by reading them all
      return Value(static_cast<std::int64_t>(text::scalar_count(a[0]->as_string())));
    });
  // The byte count is stored with the string, so nothing is scanned or charged. For "héllo" it is
  // 6, while len gives 5.
  for (const char* n : {"bytes", "get$bytes"})
    r.add(n, {S}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_string().size())); });
  for (const char* n : {"is_empty", "get$is_empty"})
    r.add(n, {S}, [](NativeContext&, Args a) { return Value(a[0]->as_string().empty()); });
  r.add("to_upper", {S}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    std::string s = a[0]->as_string();
    // Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
    // negative values other than EOF. In the default C locale only ASCII letters change, which
    // leaves the bytes of multi-byte characters intact.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(std::move(s));
  });
  r.add("to_lower", {S}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    std::string s = a[0]->as_string();
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Value(std::move(s));
  });
  // Changes the string in place and returns unit, whereas to_upper leaves it alone and returns a
  // new one.
  r.add("make_upper", {S}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    for (auto& c : a[0]->string_mut()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value();
  });
  r.add("make_lower", {S}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    for (auto& c : a[0]->string_mut()) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Value();
  });
  r.add("trim", {S}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    *a[0] = Value(std::string(text::trim_white_space(a[0]->as_string())));
    return Value();
  });
  r.add("contains", {S, SC}, [](NativeContext& c, Args a) {
    // to_display turns a character argument into its text, so one byte search serves both argument
    // kinds.
    std::string t = a[1]->to_display();
    c.charge(a[0]->as_string().size() + t.size());
    return Value(find_text(a[0]->as_string(), t) != std::string::npos);
  });
  r.add("starts_with", {S, SC}, [](NativeContext& c, Args a) {
    std::string t = a[1]->to_display();
    c.charge(t.size());
    return Value(a[0]->as_string().starts_with(t));
  });
  r.add("ends_with", {S, SC}, [](NativeContext& c, Args a) {
    std::string t = a[1]->to_display();
    c.charge(t.size());
    return Value(a[0]->as_string().ends_with(t));
  });
  r.add("index_of", {S, SC}, [](NativeContext& c, Args a) {
    auto hay = decode_charged(c, a[0]->as_string());
    return Value(find_chars(hay, decode_arg(*a[1]), 0));
  });
  r.add("index_of", {S, SC, I}, [](NativeContext& c, Args a) {
    auto hay = decode_charged(c, a[0]->as_string());
    return Value(find_chars(hay, decode_arg(*a[1]), a[2]->as_int()));
  });
  r.add("sub_string", {S, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    // Passing the full length as the count asks for everything from the start position on.
    auto [st, n] = clamp_span(a[1]->as_int(), static_cast<std::int64_t>(s.size()), s.size());
    return Value(encode(std::u32string_view(s).substr(st, n)));
  });
  r.add("sub_string", {S, I, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    return Value(encode(std::u32string_view(s).substr(st, n)));
  });
  r.add("sub_string", {S, R}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    auto [st, n] = range_span(a[1]->as_range(), s.size());
    return Value(encode(std::u32string_view(s).substr(st, n)));
  });
  r.add("crop", {S, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), static_cast<std::int64_t>(s.size()), s.size());
    *a[0] = Value(encode(std::u32string_view(s).substr(st, n)));
    return Value();
  });
  r.add("crop", {S, I, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    *a[0] = Value(encode(std::u32string_view(s).substr(st, n)));
    return Value();
  });
  r.add("truncate", {S, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    // A count at or beyond the length leaves the string untouched, and a negative count has become
    // 0 and empties it.
    if (static_cast<std::size_t>(n) < s.size()) *a[0] = Value(encode(std::u32string_view(s).substr(0, static_cast<std::size_t>(n))));
    return Value();
  });
  r.add("pop", {S}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    // back and pop_back are undefined on an empty string, so that case returns unit first.
    if (s.empty()) return Value();
    char32_t last = s.back();
    s.pop_back();
    *a[0] = Value(encode(s));
    return Value::character(last);
  });
  r.add("pop", {S, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    // The count is clamped, so -1 removes nothing and 99 takes the whole string. The removed tail
    // keeps its order: popping 2 from "héll" returns "ll" and leaves "hé".
    auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(a[1]->as_int(), 0, static_cast<std::int64_t>(s.size())));
    std::u32string tail = s.substr(s.size() - n);
    s.resize(s.size() - n);
    *a[0] = Value(encode(s));
    return Value(encode(tail));
  });
  r.add("clear", {S}, [](NativeContext&, Args a) {
    *a[0] = Value(std::string());
    return Value();
  });
  r.add("chars", {S}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    // The array limit is checked and the values are charged before the array is allocated.
    c.check_array_size(s.size());
    c.charge(kValueUnits * s.size());
    Array out;
    out.reserve(s.size());
    for (auto ch : s) out.push_back(Value::character(ch));
    return Value(std::move(out));
  });
  r.add("to_chars", {S}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    c.check_array_size(s.size());
    c.charge(kValueUnits * s.size());
    Array out;
    for (auto ch : s) out.push_back(Value::character(ch));
    return Value(std::move(out));
  });
  r.add("get", {S, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    auto idx = normalize_index(a[1]->as_int(), s.size());
    // A position outside the string gives unit, not an error.
    return idx ? Value::character(s[*idx]) : Value();
  });
  r.add("set", {S, I, C}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    // A position outside the string is ignored and the string stays as it was.
    if (auto idx = normalize_index(a[1]->as_int(), s.size())) {
      s[*idx] = a[2]->as_char();
      *a[0] = Value(encode(s));
    }
    return Value();
  });
  // Builds the result in a separate buffer while `s` still refers to the original text, and stores
  // it only after the loop. Replacements are therefore never searched again. Replacing "an" with
  // "x" in "banana" finds matches at bytes 1 and 3, then appends the remaining "a", giving "bxxa".
  r.add("replace", {S, SC, SC}, [](NativeContext& c, Args a) {
    std::string from = a[1]->to_display(), to = a[2]->to_display();
    const std::string& s = a[0]->as_string();
    c.charge(s.size() + from.size() + to.size());
    // An empty pattern would match at `i` every time without moving it, and the loop would not
    // end.
    if (from.empty()) return Value();
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t at = find_text(s, from, i);
      if (at == std::string::npos) at = s.size();
      out.append(s, i, at - i);
      // Reached only when no match was left: a match of a non-empty pattern begins before the end
      // of the text.
      if (at == s.size()) break;
      // Checked before appending, so an oversized result is caught before the buffer grows to it.
      c.check_string_size(out.size() + to.size());
      // What the replacements add beyond the input is charged as it is built.
      c.charge(to.size());
      out += to;
      i = at + from.size();
    }
    *a[0] = Value(std::move(out));
    return Value();
  });
  r.add("remove", {S, SC}, [](NativeContext& c, Args a) {
    std::string t = a[1]->to_display();
    const std::string& s = a[0]->as_string();
    c.charge(s.size() + t.size());
    // As in replace, an empty pattern would keep the loop in place.
    if (t.empty()) return Value();
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t at = find_text(s, t, i);
      if (at == std::string::npos) at = s.size();
      out.append(s, i, at - i);
      // Skips the match without writing anything for it, so removing 'a' from "banana" leaves
      // "bnn".
      i = at == s.size() ? at : at + t.size();
    }
    *a[0] = Value(std::move(out));
    return Value();
  });
  // `want` is a length in characters, but the size limit and the charge are in bytes. A string
  // already long enough, or an empty fill, changes nothing; the empty fill must return here
  // because its size is used as a divisor below.
  r.add("pad", {S, I, SC}, [](NativeContext& c, Args a) {
    std::int64_t want = a[1]->as_int();
    c.charge(a[0]->as_string().size());
    std::int64_t have = static_cast<std::int64_t>(text::scalar_count(a[0]->as_string()));
    if (want <= have) return Value();
    std::string fill = a[2]->to_display();
    if (fill.empty()) return Value();
    const auto more = static_cast<std::uint64_t>(want - have);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - a[0]->as_string().size();
    // The division tests whether size + more * fill.size() would overflow; if so, the largest size
    // is passed to the check instead of a wrapped small one. The product is an upper bound,
    // because each step adds one character and not the whole fill: padding "ab" to 5 with "xy"
    // checks 2 + 3 * 2 = 8 bytes and produces 5.
    c.check_string_size(more > room / fill.size() ? std::numeric_limits<std::size_t>::max()
                                                  : a[0]->as_string().size() + more * fill.size());
    c.charge(more * fill.size());
    auto fill_chars = decode(fill);
    std::string& s = a[0]->string_mut();
    // Cycles through the characters of the fill and may stop partway, so "ab" padded to 5 with
    // "xy" becomes "abxyx".
    for (std::int64_t i = have, k = 0; i < want; ++i, ++k) text::append_utf8(s, fill_chars[static_cast<std::size_t>(k) % fill_chars.size()]);
    return Value();
  });
  r.add("append", {S, kAny}, [](NativeContext& c, Args a) {
    // The text is taken as a separate string before the target is opened for writing, so appending
    // a string to itself works.
    std::string t = a[1]->to_display();
    c.charge(t.size());
    a[0]->string_mut() += t;
    return Value();
  });
  // Splits on runs of white space. `in_word` keeps leading, trailing and repeated white space from
  // producing empty parts, and a word that reaches the end of the text is added after the loop.
  r.add("split", {S}, [](NativeContext& c, Args a) {
    Array out;
    const std::string& s = a[0]->as_string();
    auto u = decode_charged(c, s);
    std::u32string cur;
    bool in_word = false;
    for (auto ch : u) {
      if (text::is_white_space(ch)) {
        if (in_word) out.push_back(Value(encode(cur)));
        cur.clear();
        in_word = false;
      } else {
        cur.push_back(ch);
        in_word = true;
      }
    }
    if (in_word) out.push_back(Value(encode(cur)));
    return Value(std::move(out));
  });
  // Shared by split and split_rev. `limit` caps the number of parts, with the unsplit remainder as
  // the last one; zero or less means no cap. With limit 2, "a,b,c" gives "a" and "b,c" forwards,
  // and "c" and "a,b" in reverse.
  auto split_by = [](NativeContext& c, const std::string& s, const std::string& sep, std::int64_t limit, bool rev) {
    Array out;
    if (limit <= 0) limit = std::numeric_limits<std::int64_t>::max();
    c.charge(s.size() + sep.size());
    // An empty separator yields single characters from front to back, ignoring both `limit` and
    // `rev`.
    if (sep.empty()) {
      for (auto ch : decode(s)) out.push_back(Value::character(ch));
      return Value(std::move(out));
    }
    std::vector<std::string> parts;
    if (!rev) {
      std::size_t start = 0;
      // The 1 reserves a place for the remainder, which is added after the loop.
      while (static_cast<std::int64_t>(parts.size()) + 1 < limit) {
        auto p = find_text(s, sep, start);
        if (p == std::string::npos) break;
        parts.push_back(s.substr(start, p - start));
        start = p + sep.size();
      }
      // Added even when empty, so "a," splits into "a" and "".
      parts.push_back(s.substr(start));
    } else {
      // The last match before `end` is the first match of the reversed separator in the
      // reversed text after its first `size - end` bytes.
      const std::string rs(s.rbegin(), s.rend()), rsep(sep.rbegin(), sep.rend());
      std::size_t end = s.size();
      while (static_cast<std::int64_t>(parts.size()) + 1 < limit) {
        if (end < sep.size()) break;
        auto q = find_text(rs, rsep, s.size() - end);
        if (q == std::string::npos) break;
        // Turns the offset in the reversed text back into one in `s`. For "a,b,c" the first match
        // is at q = 1, so p = 5 - 1 - 1 = 3; the part after it is "c", and `end` moves to 3 for
        // the next round.
        auto p = s.size() - q - sep.size();
        parts.push_back(s.substr(p + sep.size(), end - p - sep.size()));
        end = p;
      }
      parts.push_back(s.substr(0, end));
    }
    for (auto& p : parts) out.push_back(Value(std::move(p)));
    return Value(std::move(out));
  };
  r.add("split", {S, SC}, [split_by](NativeContext& c, Args a) { return split_by(c, a[0]->as_string(), a[1]->to_display(), 0, false); });
  r.add("split", {S, SC, I}, [split_by](NativeContext& c, Args a) {
    return split_by(c, a[0]->as_string(), a[1]->to_display(), a[2]->as_int(), false);
  });
  r.add("split_rev", {S, SC}, [split_by](NativeContext& c, Args a) { return split_by(c, a[0]->as_string(), a[1]->to_display(), 0, true); });
  r.add("split_rev", {S, SC, I}, [split_by](NativeContext& c, Args a) {
    return split_by(c, a[0]->as_string(), a[1]->to_display(), a[2]->as_int(), true);
  });
  r.add("split", {S, I}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    // Only the start is used: both halves are cut at it, so "hello" split at 2 gives "he" and
    // "llo".
    auto [st, n] = clamp_span(a[1]->as_int(), 0, s.size());
    (void)n;
    return Value(Array{Value(encode(std::u32string_view(s).substr(0, st))), Value(encode(std::u32string_view(s).substr(st)))});
  });
  r.add("reverse", {S}, [](NativeContext& c, Args a) {
    auto s = decode_charged(c, a[0]->as_string());
    // Reversing code points rather than bytes keeps multi-byte characters whole.
    std::reverse(s.begin(), s.end());
    *a[0] = Value(encode(s));
    return Value();
  });
  r.add("to_blob", {S}, [](NativeContext& c, Args a) {
    const std::string& s = a[0]->as_string();
    c.charge(s.size());
    // Copies the stored bytes without decoding, so "é" becomes two blob bytes.
    return Value(Blob(s.begin(), s.end()));
  });
  // Characters
  for (const char* n : {"is_whitespace", "get$is_whitespace"})
    r.add(n, {C}, [](NativeContext&, Args a) { return Value(text::is_white_space(a[0]->as_char())); });
  for (const char* n : {"is_digit", "get$is_digit"})
    r.add(n, {C}, [](NativeContext&, Args a) { return Value(a[0]->as_char() >= '0' && a[0]->as_char() <= '9'); });
  for (const char* n : {"is_alphabetic", "get$is_alphabetic"})
    r.add(n, {C}, [](NativeContext&, Args a) {
      // Accepts ASCII letters only, so 'é' is not alphabetic here.
      char32_t c = a[0]->as_char();
      return Value((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    });
}

}  // namespace corvantis::rhai::detail
