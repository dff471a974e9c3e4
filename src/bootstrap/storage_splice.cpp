// Finding the storage entry in a configuration file's text and splicing a new one in, so every
// other byte of the file stays as it was.

#include <optional>
#include <vector>

#include "bootstrap/storage_rewrite.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::bootstrap {

namespace {

enum class StmtKind { Blank, Comment, Header, KeyValue };

struct Stmt {
  StmtKind kind;
  std::size_t begin;  // first byte of the line
  std::size_t end;    // one past its line ending (or the end of the text)
  bool storage = false;  // a header or key whose first key is "storage"
};

// A small TOML scanner that only finds statement boundaries and first keys; the text has
// already been accepted by the full parser.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::vector<Stmt> statements() {
    std::vector<Stmt> out;
    while (p_ < s_.size()) {
      const std::size_t begin = p_;
      skip_blanks();
      if (at_end() || at_newline()) {
        skip_newline();
        out.push_back({StmtKind::Blank, begin, p_});
      } else if (peek() == '#') {
        rest_of_line();
        out.push_back({StmtKind::Comment, begin, p_});
      } else if (peek() == '[') {
        ++p_;
        const bool array = peek() == '[';
        if (array) ++p_;
        const std::string first = key_path();
        expect(']');
        if (array) expect(']');
        rest_of_line();
        out.push_back({StmtKind::Header, begin, p_, first == "storage"});
      } else {
        const std::string first = key_path();
        expect('=');
        skip_blanks();
        value();
        rest_of_line();
        out.push_back({StmtKind::KeyValue, begin, p_, first == "storage"});
      }
    }
    return out;
  }

 private:
  [[noreturn]] void unexpected() const {
    throw Error("unrecognised TOML structure at byte " + std::to_string(p_));
  }
  bool at_end() const { return p_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0';
  }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_newline() {
    if (peek() == '\r') ++p_;
    if (peek() == '\n') ++p_;
  }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }
  void expect(char c) {
    skip_blanks();
    if (peek() != c) unexpected();
    ++p_;
  }
  void skip_comment() {
    while (!at_end() && !at_newline()) ++p_;
  }
  // Blanks, an optional comment, the line ending.
  void rest_of_line() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    if (!at_end() && !at_newline()) unexpected();
    skip_newline();
  }
  // Blanks, comments and line endings between array elements.
  void skip_space_in_array() {
    while (true) {
      skip_blanks();
      if (peek() == '#')
        skip_comment();
      else if (at_newline())
        skip_newline();
      else
        return;
    }
  }

  static bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  // Reads a dotted key and returns its first key, decoded.
  std::string key_path() {
    std::string first;
    bool is_first = true;
    while (true) {
      skip_blanks();
      std::string k;
      if (peek() == '"') {
        k = basic_string();
      } else if (peek() == '\'') {
        k = literal_string();
      } else {
        const std::size_t start = p_;
        while (bare_key_char(peek())) ++p_;
        if (p_ == start) unexpected();
        k = std::string(s_.substr(start, p_ - start));
      }
      if (is_first) first = std::move(k);
      is_first = false;
      skip_blanks();
      if (peek() != '.') return first;
      ++p_;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A one-line basic string, decoded (keys may be quoted and escaped).
  std::string basic_string() {
    ++p_;
    std::string out;
    while (true) {
      if (at_end() || at_newline()) unexpected();
      const char c = s_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = peek();
      ++p_;
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1B'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'x':
        case 'u':
        case 'U': {
          const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (int i = 0; i < digits; ++i) {
            const int h = hex(peek());
            if (h < 0) unexpected();
            cp = cp * 16 + static_cast<char32_t>(h);
            ++p_;
          }
          text::append_utf8(out, cp);
          break;
        }
        default: unexpected();
      }
    }
  }

  std::string literal_string() {
    ++p_;
    const std::size_t start = p_;
    while (peek() != '\'') {
      if (at_end() || at_newline()) unexpected();
      ++p_;
    }
    return std::string(s_.substr(start, p_++ - start));
  }

  // A closing delimiter of three quotes may be followed by up to two more quotes that belong
  // to the content.
  void multi_line(char quote, bool escapes) {
    p_ += 3;
    while (true) {
      if (at_end()) unexpected();
      if (escapes && peek() == '\\') {
        p_ += 2;
        continue;
      }
      if (peek() == quote && peek(1) == quote && peek(2) == quote) {
        p_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++p_;
        return;
      }
      ++p_;
    }
  }

  void value() {
    const char c = peek();
    if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"')
        multi_line('"', true);
      else
        (void)basic_string();
    } else if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'')
        multi_line('\'', false);
      else
        (void)literal_string();
    } else if (c == '[') {
      ++p_;
      while (true) {
        skip_space_in_array();
        if (peek() == ']') {
          ++p_;
          return;
        }
        value();
        skip_space_in_array();
        if (peek() == ',')
          ++p_;
        else if (peek() != ']')
          unexpected();
      }
    } else if (c == '{') {
      ++p_;
      while (true) {
        skip_space_in_array();  // newlines inside inline tables are allowed by newer TOML
        if (peek() == '}') {
          ++p_;
          return;
        }
        (void)key_path();
        expect('=');
        skip_blanks();
        value();
        skip_space_in_array();
        if (peek() == ',')
          ++p_;
        else if (peek() != '}')
          unexpected();
      }
    } else {
      scalar();
    }
  }

  // Numbers, booleans and date-times; a date may be followed by a blank and a time.
  void scalar() {
    const std::size_t start = p_;
    auto stop = [&] {
      const char c = peek();
      return at_end() || c == ',' || c == ']' || c == '}' || c == '#' || c == ' ' ||
             c == '\t' || c == '\n' || c == '\r';
    };
    while (!stop()) ++p_;
    if (p_ == start) unexpected();
    const auto token = s_.substr(start, p_ - start);
    const bool is_date = token.size() == 10 && token[4] == '-' && token[7] == '-';
    if (is_date && peek() == ' ' && peek(1) >= '0' && peek(1) <= '9') {
      ++p_;
      while (!stop()) ++p_;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

bool ends_with_blank_line(std::string_view s) {
  return s.ends_with("\n\n") || s.ends_with("\r\n\r\n");
}

// Where the text may be cut: a range to drop and, for the first range, the text put there.
struct Cut {
  std::size_t begin;
  std::size_t end;
};

}  // namespace

std::string_view detect_newline(std::string_view text) {
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string splice_storage_table(std::string_view text, std::string_view table) {
  const auto stmts = Scanner(text).statements();
  const auto attached_start = [&](std::size_t i) {
    while (i > 0 && stmts[i - 1].kind == StmtKind::Comment) --i;
    return i;
  };
  const auto byte_of = [&](std::size_t i) { return i < stmts.size() ? stmts[i].begin : text.size(); };

  std::vector<Cut> cuts;
  std::optional<std::size_t> first_header;
  std::optional<Cut> table_slot;   // where the first storage table stood
  std::string slot_trailing;       // the blank lines that followed it
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    const auto& st = stmts[i];
    if (st.kind == StmtKind::Header && !first_header) first_header = i;
    if (!st.storage) continue;
    if (st.kind == StmtKind::KeyValue) {
      // A dotted key of the root table, with the comments right above it.
      cuts.push_back({byte_of(attached_start(i)), st.end});
      continue;
    }
    // A table header: its block runs to the comments that lead the next header.
    std::size_t next = i + 1;
    while (next < stmts.size() && stmts[next].kind != StmtKind::Header) ++next;
    const std::size_t block_end = next < stmts.size() ? attached_start(next) : stmts.size();
    std::size_t content_end = block_end;
    while (content_end > i + 1 && stmts[content_end - 1].kind == StmtKind::Blank) --content_end;
    const Cut cut{byte_of(attached_start(i)), byte_of(block_end)};
    if (!table_slot) {
      table_slot = cut;
      slot_trailing = std::string(text.substr(byte_of(content_end), cut.end - byte_of(content_end)));
    }
    cuts.push_back(cut);
    i = block_end - 1;
  }

  const std::string_view nl = detect_newline(text);
  std::string insert;
  std::size_t insert_at;
  if (table_slot) {
    insert_at = table_slot->begin;
    insert = std::string(table) + slot_trailing;
  } else {
    // Only dotted keys of the root table (a table cannot stand among them): the new table
    // goes where the root table ends, before the first table. No storage entry at all: it
    // is added after everything.
    const bool before_first_table = !cuts.empty() && first_header;
    insert_at = before_first_table ? byte_of(attached_start(*first_header)) : text.size();
    insert = std::string(table);
    if (before_first_table) insert.append(nl);
  }

  std::string out;
  std::size_t pos = 0;
  bool inserted = false;
  auto emit_insert = [&] {
    if (!out.empty() && !out.ends_with('\n')) out.append(nl);
    if (!out.empty() && !ends_with_blank_line(out) && !table_slot) out.append(nl);
    out += insert;
    inserted = true;
  };
  for (const auto& cut : cuts) {
    if (!inserted && insert_at <= cut.begin) {
      out.append(text.substr(pos, insert_at - pos));
      pos = insert_at;
      emit_insert();
    }
    out.append(text.substr(pos, cut.begin - pos));
    pos = cut.end;
  }
  if (!inserted) {
    out.append(text.substr(pos, insert_at >= pos ? insert_at - pos : 0));
    pos = std::max(pos, insert_at);
    emit_insert();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace corvantis::bootstrap
