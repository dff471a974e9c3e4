/*
 * Supplies two sources for typed reading with matching operations: TextIn reads JSON text as it
 * goes, and ContentIn walks a Content tree already in memory. A caller peeks at the kind of the
 * next value, then calls the matching read or begin function; arrays, objects and variants are
 * stepped through until their end function. Failures travel as a thrown ReadFailure. Content keeps
 * members as a list, so it can be buffered from text first and read as a type later. The rest
 * parses UUID, date and time texts and words their errors.
 */
#include "json/typed.hpp"

#include <algorithm>
#include <cctype>

#include <boost/uuid/uuid.hpp>

#include "core/civil_time.hpp"
#include "core/percent.hpp"

namespace corvantis::json {

// ---- content ---------------------------------------------------------------------------------

Content Content::from_number(const Number& n) {
  // Fills just the field that belongs to the number's kind; kind tells later readers which one to
  // use.
  Content c;
  switch (n.kind) {
    case Number::Kind::u64: c.kind = Kind::u64; c.u = n.u; break;
    case Number::Kind::i64: c.kind = Kind::i64; c.i = n.i; break;
    case Number::Kind::f64: c.kind = Kind::f64; c.f = n.f; break;
  }
  return c;
}

Content Content::from_value(const Value& v) {
  Content c;
  // One overload for each type a Value can store. Arrays and objects call from_value again for
  // their elements, so the result is a deep copy independent of v.
  struct Visitor {
    Content& c;
    void operator()(std::monostate) const { c.kind = Kind::null; }
    void operator()(bool b) const { c.kind = Kind::boolean; c.b = b; }
    void operator()(std::int64_t i) const { c.kind = Kind::i64; c.i = i; }
    void operator()(std::uint64_t u) const { c.kind = Kind::u64; c.u = u; }
    void operator()(double f) const { c.kind = Kind::f64; c.f = f; }
    void operator()(const std::string& s) const { c.kind = Kind::string; c.s = s; }
    void operator()(const Array& a) const {
      c.kind = Kind::array;
      c.items.reserve(a.size());
      for (const auto& e : a) c.items.push_back(from_value(e));
    }
    void operator()(const Object& o) const {
      c.kind = Kind::object;
      c.members.reserve(o.size());
      for (const auto& [k, e] : o) c.members.emplace_back(k, from_value(e));
    }
  };
  std::visit(Visitor{c}, v.storage());
  return c;
}

Value Content::to_value() const {
  switch (kind) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(b);
    case Kind::u64: return Value(u);
    case Kind::i64: return Value(i);
    case Kind::f64: return Value(f);
    case Kind::string: return Value(s);
    case Kind::array: {
      Array a;
      a.reserve(items.size());
      for (const auto& e : items) a.push_back(e.to_value());
      return Value(std::move(a));
    }
    case Kind::object: {
      Object o;
      // Members may repeat a key, as buffer() keeps duplicates; here the last one wins.
      for (const auto& [k, e] : members) o.insert_or_assign(k, e.to_value());
      return Value(std::move(o));
    }
  }
  return Value();
}

// The wording depends on how many words exist. For "x" against a, b and c it ends in "expected one
// of `a`, `b`, `c`"; two words are joined by "or", and a single one stands alone.
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `";
  out += word;
  out += "`, ";
  if (words.empty()) return out + "there are no variants";
  out += "expected ";
  if (words.size() == 1) return out + "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return out + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  out += "one of ";
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k) out += ", ";
    out += '`';
    out += words[k];
    out += '`';
  }
  return out;
}

std::string struct_with_elements(std::string_view prefix, std::string_view name, std::size_t count) {
  std::string out(prefix);
  out += ' ';
  out += name;
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

namespace {

// Matches exactly, including case, and returns the position in words, which callers use as the
// variant's index.
std::optional<std::size_t> find_word(std::span<const std::string_view> words, std::string_view w) {
  for (std::size_t k = 0; k < words.size(); ++k)
    if (words[k] == w) return k;
  return std::nullopt;
}

}  // namespace

// ---- text source ---------------------------------------------------------------------------------

Token TextIn::peek() {
  // Decides from the first non-blank byte without consuming it. A "t" already counts as boolean;
  // whether the rest spells "true" is checked by read_bool. The code relies on the fail functions
  // not returning, as p is dereferenced right after.
  auto p = r_.peek_ws();
  if (!p) r_.fail_peek(syntax::kEofValue, ReadError::Category::eof);
  switch (*p) {
    case 'n': return Token::null;
    case 't':
    case 'f': return Token::boolean;
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    case '-': return Token::number;
    default:
      if (*p >= '0' && *p <= '9') return Token::number;
      r_.fail_peek(syntax::kExpectedValue);
  }
}

void TextIn::read_null() {
  // Call only after peek() answered null: the first byte is taken unchecked, and the remaining
  // letters are then verified.
  r_.eat();
  r_.read_ident("ull");
}

bool TextIn::read_bool() {
  // Expects peek() to have answered boolean, so a first byte other than "t" is taken to be "f".
  auto p = r_.peek_ws();
  r_.eat();
  if (*p == 't') {
    r_.read_ident("rue");
    return true;
  }
  r_.read_ident("alse");
  return false;
}

Number TextIn::read_number() {
  // The minus is consumed here, and the argument tells the reader whether the number is positive.
  auto p = r_.peek_ws();
  if (*p == '-') {
    r_.eat();
    return r_.read_number(false);
  }
  return r_.read_number(true);
}

std::string TextIn::read_string() {
  // Skips blanks so that the byte eaten next is the opening quote; the body reader continues from
  // there.
  r_.peek_ws();
  r_.eat();
  return r_.read_string_body();
}

// Accepts a word as "word" or as {"word":null}. The unnamed flag has no effect in this source: an
// empty object in place of null is refused.
std::size_t TextIn::read_word(std::span<const std::string_view> words, bool) {
  auto p = r_.peek_ws();
  if (!p) r_.fail_peek(syntax::kEofValue, ReadError::Category::eof);
  if (*p == '"') {
    r_.eat();
    std::string w = r_.read_string_body();
    auto k = find_word(words, w);
    if (!k) data(unknown_variant_message(w, words));
    return *k;
  }
  if (*p != '{') r_.fail_peek(syntax::kExpectedValue);
  const std::size_t k = open_variant_object(words);
  // The single-key object form of a word carries no value: only null is accepted.
  if (peek() == Token::null)
    read_null();
  else
    invalid_type("unit");
  end_variant();
  return k;
}

// On success the reader stands before the variant's value. The caller must read that value and
// then call end_variant().
std::size_t TextIn::begin_variant(std::span<const std::string_view> words) {
  auto p = r_.peek_ws();
  if (!p) r_.fail_peek(syntax::kEofValue, ReadError::Category::eof);
  if (*p == '"') {
    // A bare word names a variant without its value.
    r_.eat();
    std::string w = r_.read_string_body();
    // An unknown word is reported as such; a known one fails because its value is missing.
    if (!find_word(words, w)) data(unknown_variant_message(w, words));
    data("invalid type: unit variant, expected newtype variant");
  }
  if (*p != '{') r_.fail_peek(syntax::kExpectedValue);
  return open_variant_object(words);
}

std::size_t TextIn::open_variant_object(std::span<const std::string_view> words) {
  // The level entered here, and the path step pushed below, stay open on return; end_variant()
  // undoes both.
  r_.enter();
  r_.eat();
  auto q = r_.peek_ws();
  if (!q) r_.fail_peek(syntax::kEofValue, ReadError::Category::eof);
  // An empty object names no variant, so it gets its own error before the check for a quoted key.
  if (*q == '}') r_.fail_peek(syntax::kExpectedValue);
  if (*q != '"') r_.fail_peek(syntax::kKeyMustBeString);
  r_.eat();
  std::string w = r_.read_string_body();
  auto k = find_word(words, w);
  if (!k) data(unknown_variant_message(w, words));
  r_.map_colon();
  push_variant(w);
  return *k;
}

void TextIn::end_variant() {
  pop();
  auto e = r_.peek_ws();
  if (!e) r_.fail(syntax::kEofObject, ReadError::Category::eof);
  // A variant object has exactly one key, so a comma leading to a second one fails here.
  if (*e != '}') r_.fail(syntax::kExpectedValue);
  r_.eat();
  r_.leave();
}

void TextIn::invalid_type(std::string_view expected) {
  std::string found = r_.found_here();
  fail_found("invalid type", found, expected);
}

void TextIn::fail_found(std::string_view what, const std::string& found, std::string_view expected) {
  std::string msg(what);
  msg += ": ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  r_.fail_data(std::move(msg));
}

void TextIn::data(std::string message) { r_.fail_data(std::move(message)); }

// Leaves the position unset, for use when the value has already been consumed. settle() supplies
// line and column later, while the path is recorded now, before the caller moves on.
void TextIn::data_unplaced(std::string message) {
  ReadError e;
  e.category = ReadError::Category::data;
  e.message = std::move(message);
  e.path = path_;
  throw ReadFailure{std::move(e)};
}

TextIn::Seq TextIn::begin_array() {
  // The caller must have seen the bracket through peek(), since it is eaten without a check. The
  // level entered here is left in end_array().
  r_.peek_ws();
  r_.enter();
  r_.eat();
  return Seq{};
}

bool TextIn::next_element(Seq& s) {
  if (!r_.seq_has_next(s.first)) return false;
  // Counts the elements started, so the current element's index is s.index - 1.
  ++s.index;
  return true;
}

// The parameters are unused because seq_end() deals with the closing bracket in the text; they
// exist to match the call on ContentIn.
void TextIn::end_array(Seq&, bool, std::size_t) {
  r_.leave();
  r_.seq_end();
}

TextIn::Obj TextIn::begin_object() {
  r_.peek_ws();
  r_.enter();
  r_.eat();
  return Obj{};
}

bool TextIn::next_key(Obj& o, std::string& key) {
  if (!r_.map_has_next(o.first)) return false;
  // Takes the opening quote. The colon is not consumed here, so before_value() has to run before
  // the member's value is read.
  r_.eat();
  key = r_.read_string_body();
  return true;
}

void TextIn::end_object(Obj&) {
  r_.leave();
  r_.map_end();
}

void TextIn::settle(ReadFailure& f, bool object) {
  // A nonzero line means the error was placed where it happened and must not be moved.
  if (f.error.line != 0) return;
  // A value read whole failed after it was taken in: the enclosing array or object looks at
  // what follows (taking its closing bracket, or an array's comma) before the position is set.
  auto p = r_.peek_ws();
  if (p) {
    if (object && *p == '}') r_.eat();
    if (!object && (*p == ']' || *p == ',')) r_.eat();
  }
  // Built only for its line and column; the original message and path are kept.
  ReadError at = r_.at_position(f.error.category, {});
  f.error.line = at.line;
  f.error.column = at.column;
}

// Reads the next value whole, so its type can be decided later. Order and repeated keys survive,
// which a Value would lose.
Content TextIn::buffer() {
  Token t = peek();
  switch (t) {
    case Token::null: {
      read_null();
      return Content{};
    }
    case Token::boolean: {
      Content c;
      c.kind = Content::Kind::boolean;
      c.b = read_bool();
      return c;
    }
    case Token::number: return Content::from_number(read_number());
    case Token::string: {
      Content c;
      c.kind = Content::Kind::string;
      c.s = read_string();
      return c;
    }
    case Token::array: {
      Content c;
      c.kind = Content::Kind::array;
      auto seq = begin_array();
      while (next_element(seq)) {
        // The path follows the descent: push before the nested read and pop after it, so an error
        // inside names the element.
        push_index(seq.index - 1);
        c.items.push_back(buffer());
        pop();
      }
      end_array(seq, false, 0);
      return c;
    }
    case Token::object: {
      Content c;
      c.kind = Content::Kind::object;
      auto obj = begin_object();
      std::string key;
      while (next_key(obj, key)) {
        before_value(obj);
        push_key(key);
        // The key is copied, as next_key() writes the following key into the same string.
        c.members.emplace_back(key, buffer());
        pop();
      }
      end_object(obj);
      return c;
    }
  }
  return Content{};
}

Value TextIn::read_free_value() {
  // The same walk as buffer(), but building a Value directly.
  switch (peek()) {
    case Token::null: read_null(); return Value();
    case Token::boolean: return Value(read_bool());
    case Token::number: return read_number().to_value();
    case Token::string: return Value(read_string());
    case Token::array: {
      Array a;
      auto seq = begin_array();
      while (next_element(seq)) {
        push_index(seq.index - 1);
        a.push_back(read_free_value());
        pop();
      }
      end_array(seq, false, 0);
      return Value(std::move(a));
    }
    case Token::object: {
      Object o;
      auto obj = begin_object();
      std::string key;
      while (next_key(obj, key)) {
        before_value(obj);
        push_key(key);
        Value v = read_free_value();
        pop();
        // Runs after the value is read because key is still needed for the path until then. A
        // repeated key replaces the earlier value.
        o.insert_or_assign(std::move(key), std::move(v));
      }
      end_object(obj);
      return Value(std::move(o));
    }
  }
  return Value();
}

// ---- content source ---------------------------------------------------------------------------------

std::string ContentIn::describe(const Content& c, Mode) {
  // Words the found value for error messages. The mode parameter is unnamed, as both modes
  // describe values alike.
  switch (c.kind) {
    case Content::Kind::null: return "unit value";
    case Content::Kind::boolean: return c.b ? "boolean `true`" : "boolean `false`";
    case Content::Kind::u64: return "integer `" + std::to_string(c.u) + "`";
    case Content::Kind::i64: return "integer `" + std::to_string(c.i) + "`";
    case Content::Kind::f64: return "floating point `" + format_f64_plain(c.f) + "`";
    case Content::Kind::string: return found_string(c.s);
    case Content::Kind::array: return "sequence";
    case Content::Kind::object: return "map";
  }
  return {};
}

Token ContentIn::peek() {
  // Three numeric kinds fold into one token; read_number() tells them apart again.
  switch (cur_->kind) {
    case Content::Kind::null: return Token::null;
    case Content::Kind::boolean: return Token::boolean;
    case Content::Kind::u64:
    case Content::Kind::i64:
    case Content::Kind::f64: return Token::number;
    case Content::Kind::string: return Token::string;
    case Content::Kind::array: return Token::array;
    case Content::Kind::object: return Token::object;
  }
  return Token::null;
}

Number ContentIn::read_number() {
  Number n;
  switch (cur_->kind) {
    case Content::Kind::u64: n.kind = Number::Kind::u64; n.u = cur_->u; break;
    case Content::Kind::i64: n.kind = Number::Kind::i64; n.i = cur_->i; break;
    // Every other kind lands here, so call this only after peek() answered number.
    default: n.kind = Number::Kind::f64; n.f = cur_->f; break;
  }
  return n;
}

std::size_t ContentIn::read_word(std::span<const std::string_view> words, bool empty_object_as_unit) {
  // Takes the same two spellings as the text source, with one addition: when the flag is set,
  // {"word":{}} counts as a word without value too.
  const Content& c = *cur_;
  if (c.kind == Content::Kind::string) {
    auto k = find_word(words, c.s);
    if (!k) data(unknown_variant_message(c.s, words));
    return *k;
  }
  if (c.kind == Content::Kind::object) {
    // Refuses an empty object as well as several keys, which also makes front() below valid.
    if (c.members.size() != 1) fail_found("invalid value", "map", "map with a single key");
    const auto& [w, v] = c.members.front();
    auto k = find_word(words, w);
    if (!k) data(unknown_variant_message(w, words));
    bool unit = v.kind == Content::Kind::null ||
                (empty_object_as_unit && v.kind == Content::Kind::object && v.members.empty());
    if (!unit) fail_found("invalid type", describe(v, mode_), "unit");
    return *k;
  }
  fail_found("invalid type", describe(c, mode_), "string or map");
}

std::size_t ContentIn::begin_variant(std::span<const std::string_view> words) {
  // On success the cursor moves to the value inside the object, so the caller's next read sees
  // that value and not the wrapper.
  const Content& c = *cur_;
  if (c.kind == Content::Kind::string) {
    // As in the text source, the unknown word is reported ahead of the missing value.
    if (!find_word(words, c.s)) data(unknown_variant_message(c.s, words));
    data("invalid type: unit variant, expected newtype variant");
  }
  if (c.kind != Content::Kind::object) fail_found("invalid type", describe(c, mode_), "string or map");
  if (c.members.size() != 1) fail_found("invalid value", "map", "map with a single key");
  const auto& [w, v] = c.members.front();
  auto k = find_word(words, w);
  if (!k) data(unknown_variant_message(w, words));
  cur_ = &v;
  return *k;
}

void ContentIn::invalid_type(std::string_view expected) {
  fail_found("invalid type", describe(*cur_, mode_), expected);
}

void ContentIn::fail_found(std::string_view what, const std::string& found, std::string_view expected) {
  std::string msg(what);
  msg += ": ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  data(std::move(msg));
}

void ContentIn::data(std::string message) {
  // Sets neither line, column nor path, because the tree does not record where its values stood in
  // the text.
  ReadError e;
  e.category = ReadError::Category::data;
  e.message = std::move(message);
  throw ReadFailure{std::move(e)};
}

// Moves the cursor onto the element, so the following read takes it. At the end the cursor stays
// where it was.
bool ContentIn::next_element(Seq& s) {
  if (s.index >= s.node->items.size()) return false;
  cur_ = &s.node->items[s.index++];
  return true;
}

void ContentIn::end_array(Seq& s, bool record, std::size_t consumed) {
  // Surplus elements matter only to a record read from an array. With three items and two
  // consumed, the message outside value mode is "invalid length 3, expected 2 elements in
  // sequence".
  if (!record || s.index >= s.node->items.size()) return;
  std::string total = std::to_string(s.node->items.size());
  if (mode_ == Mode::value) data("invalid length " + total + ", expected fewer elements in array");
  data("invalid length " + total + ", expected " + std::to_string(consumed) +
       (consumed == 1 ? " element in sequence" : " elements in sequence"));
}

bool ContentIn::next_key(Obj& o, std::string& key) {
  // Members come in stored order, duplicates included, and spotting a repeated key is left to the
  // caller.
  if (o.next >= o.node->members.size()) return false;
  const auto& m = o.node->members[o.next++];
  key = m.first;
  cur_ = &m.second;
  return true;
}

// ---- UUID texts ----------------------------------------------------------------------------------------

namespace {

// The caller must pass exactly 36 characters. Each group has an even number of digits, so a pair
// never straddles a hyphen and k + 1 stays within the text; 16 pairs fill the 16 bytes.
bool parse_hyphenated(std::string_view s, boost::uuids::uuid& out) {
  static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
  std::size_t byte = 0;
  for (std::size_t k = 0; k < 36;) {
    if (std::find(std::begin(kHyphens), std::end(kHyphens), k) != std::end(kHyphens)) {
      if (s[k] != '-') return false;
      ++k;
      continue;
    }
    int hi = text::hex_digit_value(s[k]);
    int lo = text::hex_digit_value(s[k + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example "e0" becomes 14 * 16 + 0 = 224.
    out.data[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    k += 2;
  }
  return true;
}

// Explains a text that parse_uuid has already refused; it is not a check by itself. Bad characters
// are reported first, then the number of groups, then their lengths.
std::string uuid_reason(std::string_view input) {
  std::string_view body = input;
  // Characters stripped from the front, added back so that positions count from one in the whole
  // input: a bad first character after "{" is at 0 + 1 + 1 = 2.
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; k < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[k]);
    // The lead byte gives the character's length, so the message quotes it whole instead of
    // cutting through its encoding.
    if (c >= 0x80) {
      // The whole character, as text.
      std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
      return "invalid character: found `" + std::string(body.substr(k, len)) + "` at " +
             std::to_string(k + offset + 1);
    }
    if (c == '-') {
      // Remembers the first four hyphens and merely counts further ones, which keeps the index
      // inside the array.
      if (hyphens < 4) bounds[hyphens] = k;
      ++hyphens;
    } else if (text::hex_digit_value(static_cast<char>(c)) < 0) {
      return "invalid character: found `" + std::string(1, static_cast<char>(c)) + "` at " +
             std::to_string(k + offset + 1);
    }
    ++k;
  }
  // Plain text without hyphens is taken for the 32-digit form, so its length is to blame. A
  // wrapped text goes on to the group count instead.
  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr std::size_t kStarts[] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // The hyphen ending group g must stand just before the next group's start. With the first one
    // at 7 instead of 8, group 0 is reported as "expected 8, found 7".
    if (bounds[g] != kStarts[g + 1] - 1) {
      std::size_t start = g == 0 ? 0 : bounds[g - 1] + 1;
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kLengths[g]) + ", found " + std::to_string(bounds[g] - start);
    }
  }
  // The first four groups fit at this point, so the last one is measured from behind the fourth
  // hyphen.
  return "invalid group length in group 4: expected 12, found " +
         std::to_string(body.size() - (bounds[3] + 1));
}

}  // namespace

std::optional<boost::uuids::uuid> parse_uuid(std::string_view s, std::string* reason) {
  boost::uuids::uuid id{};
  bool ok = false;
  // The length selects the form: 32 digits, 36 with hyphens, 36 + 2 in braces, 36 + 9 after
  // "urn:uuid:". This also guarantees the sizes the branches index into.
  switch (s.size()) {
    case 32: {
      ok = true;
      for (std::size_t k = 0; k < 16 && ok; ++k) {
        int hi = text::hex_digit_value(s[2 * k]);
        int lo = text::hex_digit_value(s[2 * k + 1]);
        if (hi < 0 || lo < 0) ok = false;
        else id.data[k] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      break;
    }
    case 36: ok = parse_hyphenated(s, id); break;
    case 38: ok = s.front() == '{' && s.back() == '}' && parse_hyphenated(s.substr(1, 36), id); break;
    case 45: ok = s.starts_with("urn:uuid:") && parse_hyphenated(s.substr(9), id); break;
    default: break;
  }
  if (ok) return id;
  // Worked out only on failure and only if asked for; a null reason is allowed.
  if (reason) *reason = uuid_reason(s);
  return std::nullopt;
}

std::optional<std::string> uuid_parse_error(std::string_view text) {
  std::string reason;
  if (parse_uuid(text, &reason)) return std::nullopt;
  return "UUID parsing failed: " + reason;
}

// ---- date and time texts ----------------------------------------------------------------------------

namespace {

// These texts reach callers unchanged as error messages, and tests compare them literally.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Steps through fixed-width text. After a failure i stays at the offending character and err
// refers to one of the constants above, so the view stays valid.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  std::optional<std::string_view> err;

  // Needs exactly n digits, with no sign or blank. Running out of text and meeting a wrong
  // character give different errors.
  bool digits(std::size_t n, int& out) {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= s.size()) {
        err = kTooShort;
        return false;
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < '0' || c > '9') {
        err = kInvalid;
        return false;
      }
      out = out * 10 + (c - '0');
      ++i;
    }
    return true;
  }
  bool expect(char c) {
    if (i >= s.size()) {
      err = kTooShort;
      return false;
    }
    if (s[i] != c) {
      err = kInvalid;
      return false;
    }
    ++i;
    return true;
  }
};

// The instant of an RFC 3339 text as seconds since the epoch (UTC) and nanoseconds: the whole
// range the date reader accepts (four-digit years), whether or not the clock type holds it.
struct ReadInstant {
  long long secs = 0;
  // Never negative, even before the epoch: half a second before it is secs = -1 with nanos =
  // 500000000.
  long long nanos = 0;
};

std::expected<ReadInstant, std::string> read_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int y, mo, d, h, mi, sec;
  // Call only after digits() or expect() returned false, as that is when err is set.
  auto fail = [&]() { return std::unexpected(std::string(*c.err)); };
  if (!c.digits(4, y) || !c.expect('-') || !c.digits(2, mo) || !c.expect('-') || !c.digits(2, d)) return fail();
  if (c.i >= text.size()) return std::unexpected(std::string(kTooShort));
  char sep = text[c.i];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(std::string(kInvalid));
  ++c.i;
  if (!c.digits(2, h) || !c.expect(':') || !c.digits(2, mi) || !c.expect(':') || !c.digits(2, sec)) return fail();
  long long nanos = 0;
  if (c.i < text.size() && text[c.i] == '.') {
    ++c.i;
    std::size_t start = c.i;
    // The weight of the next fraction digit in nanoseconds: ".5" adds 5 * 100000000. After nine
    // digits it reaches zero, so further digits are consumed but add nothing.
    long long scale = 100000000;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      nanos += (text[c.i] - '0') * scale;
      scale /= 10;
      ++c.i;
    }
    if (c.i == start) return std::unexpected(std::string(c.i >= text.size() ? kTooShort : kInvalid));
  }
  if (c.i >= text.size()) return std::unexpected(std::string(kTooShort));
  long offset_secs = 0;
  char z = text[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == '+' || z == '-') {
    ++c.i;
    int oh, om;
    if (!c.digits(2, oh)) return fail();
    // The colon in the offset is optional: "+03:00" and "+0300" are equal.
    if (c.i < text.size() && text[c.i] == ':') ++c.i;
    if (!c.digits(2, om)) return fail();
    if (oh >= 24 || om >= 60) return std::unexpected(std::string(kOutOfRange));
    // The offset is later subtracted to reach UTC: +03:00 is 10800 seconds, turning 11:30 into
    // 08:30.
    offset_secs = (oh * 3600L + om * 60L) * (z == '-' ? -1 : 1);
  } else if (text.size() - c.i >= 3 && (text[c.i] == 'U' || text[c.i] == 'u') &&
             (text[c.i + 1] == 'T' || text[c.i + 1] == 't') && (text[c.i + 2] == 'C' || text[c.i + 2] == 'c')) {
    c.i += 3;
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  if (c.i != text.size()) return std::unexpected(std::string(kTrailing));
  // Field ranges are tested once the whole text has the right shape, so a bad month in a text cut
  // short is reported as "premature end of input".
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
    return std::unexpected(std::string(kOutOfRange));
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month lacks, such as 30 February, which pass the plain 1 to 31 test.
  if (!ymd.ok()) return std::unexpected(std::string(kOutOfRange));
  // A leap second (:60) counts as the first second of the next minute.
  long long secs = static_cast<long long>(civil::join(ymd, h, mi, sec).time_since_epoch().count()) - offset_secs;
  return ReadInstant{secs, nanos};
}

// Times are held in nanoseconds, which reach from 1677 to 2262.
constexpr long long kClockLimitSecs = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;

// The caller must have held secs within kClockLimitSecs, or the sum could overflow. That limit is
// 9223372036 - 1; the second held back leaves room for a full fraction.
TimePoint to_time_point(ReadInstant t) {
  using namespace std::chrono;
  return TimePoint(duration_cast<system_clock::duration>(seconds{t.secs} + nanoseconds{t.nanos}));
}

}  // namespace

std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text) {
  auto t = read_rfc3339(text);
  if (!t) return std::unexpected(std::move(t.error()));
  // A time the clock cannot hold is out of range.
  if (t->secs < -kClockLimitSecs || t->secs > kClockLimitSecs) return std::unexpected(std::string(kOutOfRange));
  return to_time_point(*t);
}

// For the ends of a search range: a valid time beyond the clock becomes its first or last instant,
// where parse_rfc3339 fails. Malformed text is still an error.
std::expected<TimePoint, std::string> parse_rfc3339_bound(std::string_view text) {
  auto t = read_rfc3339(text);
  if (!t) return std::unexpected(std::move(t.error()));
  if (t->secs > kClockLimitSecs) return TimePoint::max();
  if (t->secs < -kClockLimitSecs) return TimePoint::min();
  return to_time_point(*t);
}

std::optional<TimeOfDay> parse_time_of_day_text(std::string_view text) {
  // More lenient than the date reader: one or two digits per part, blanks around the parts, and
  // optional seconds, so "7 : 5" is 07:05:00.
  std::size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // Stops after two digits. In "123:00" it takes 12, and the 3 then fails the test for a colon.
  auto number = [&](int& out) {
    std::size_t start = i;
    out = 0;
    while (i < text.size() && i - start < 2 && text[i] >= '0' && text[i] <= '9') out = out * 10 + (text[i++] - '0');
    return i > start;
  };
  int h, m, s = 0;
  std::uint32_t ns = 0;
  ws();
  if (!number(h)) return std::nullopt;
  ws();
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  ws();
  if (!number(m)) return std::nullopt;
  ws();
  if (i < text.size() && text[i] == ':') {
    ++i;
    ws();
    if (!number(s)) return std::nullopt;
    // A fraction is possible only directly after the seconds, with no blank before the dot.
    if (i < text.size() && text[i] == '.') {
      ++i;
      std::size_t start = i;
      // Works as in the date reader. The sum is at most 999999999, which fits 32 bits.
      std::uint32_t scale = 100000000;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ns += static_cast<std::uint32_t>(text[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start) return std::nullopt;
    }
    ws();
  }
  // A leap second is kept as 60, not carried into the next minute as dates do. The limits also
  // make the narrowing casts below lossless.
  if (i != text.size() || h > 23 || m > 59 || s > 60) return std::nullopt;
  return TimeOfDay{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s), ns};
}

}  // namespace corvantis::json
