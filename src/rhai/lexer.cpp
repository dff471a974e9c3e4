// The lexer of the Rhai language.

#include "rhai/lexer.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"

namespace corvantis::rhai::detail {

namespace {

// Turns script text into a list of tokens, each stamped with the line and column where it starts.
// The outer loop alternates between skipping blanks and comments and reading one token, whose
// first character picks the routine that reads it. All consumption goes through one stepping
// function, so the byte offset, line and column stay in step. An error leaves by exception, so a
// caller gets either a list closed by an end token or nothing. The two spelling tables serve both
// directions: text to kind while lexing, and kind to text for token_text.
const std::pair<std::string_view, T> kKeywords[] = {
    {"let", T::Let}, {"const", T::Const}, {"if", T::If}, {"else", T::Else}, {"switch", T::Switch},
    {"do", T::Do}, {"while", T::While}, {"until", T::Until}, {"loop", T::Loop}, {"for", T::For},
    {"in", T::In}, {"break", T::Break}, {"continue", T::Continue}, {"return", T::Return},
    {"throw", T::Throw}, {"try", T::Try}, {"catch", T::Catch}, {"fn", T::Fn}, {"private", T::Private},
    {"import", T::Import}, {"export", T::Export}, {"true", T::True}, {"false", T::False}, {"this", T::This},
};

// Longest first, so "**=" wins over "**" and "*".
const std::pair<std::string_view, T> kSymbols[] = {
    {"**=", T::PowEq}, {"<<=", T::ShlEq}, {">>=", T::ShrEq}, {"..=", T::DotDotEq},
    {"**", T::Pow}, {"<<", T::Shl}, {">>", T::Shr}, {"&&", T::AndAnd}, {"||", T::OrOr}, {"==", T::EqEq},
    {"!=", T::Ne}, {"<=", T::Le}, {">=", T::Ge}, {"??", T::Coalesce}, {"+=", T::PlusEq}, {"-=", T::MinusEq},
    {"*=", T::StarEq}, {"/=", T::SlashEq}, {"%=", T::PercentEq}, {"&=", T::AmpEq}, {"|=", T::PipeEq},
    {"^=", T::CaretEq}, {"=>", T::FatArrow}, {"::", T::DoubleColon}, {"?.", T::QDot}, {"?[", T::QBracket},
    {"..", T::DotDot}, {"#{", T::MapStart},
    {"(", T::LParen}, {")", T::RParen}, {"[", T::LBracket}, {"]", T::RBracket}, {"{", T::LBrace},
    {"}", T::RBrace}, {",", T::Comma}, {";", T::Semi}, {":", T::Colon}, {".", T::Dot}, {"+", T::Plus},
    {"-", T::Minus}, {"*", T::Star}, {"/", T::Slash}, {"%", T::Percent}, {"&", T::Amp}, {"|", T::Pipe},
    {"^", T::Caret}, {"!", T::Bang}, {"<", T::Lt}, {">", T::Gt}, {"=", T::Assign},
};

// The cast matters: std::isalpha is undefined for negative values, which bytes above 0x7F have
// where char is signed.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Lexer {
 public:
  Lexer(std::string_view src, Position start) : s_(src), line_(start.line), col_(start.column) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    // Tested once, before the loop, so "#!" is special only at the very start of the text. The
    // newline itself is left for skip_space, which keeps the line count right.
    if (s_.starts_with("#!")) {
      while (i_ < s_.size() && s_[i_] != '\n') advance();
    }
    for (;;) {
      skip_space();
      Token t;
      // Taken after the blanks are skipped, so it marks the token's first character. Most errors
      // inside a token report this position rather than where reading stopped.
      t.pos = {line_, col_};
      if (i_ >= s_.size()) {
        t.kind = T::End;
        out.push_back(std::move(t));
        return out;
      }
      lex_one(t);
      out.push_back(std::move(t));
    }
  }

 private:
  // Gives '\0' past the end, so lookahead needs no bounds checks. A real NUL byte in the text
  // looks the same, so code that must tell the two apart compares i_ with the size.
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // Needs i_ to be inside the text. UTF-8 continuation bytes (binary 10xxxxxx) leave the column
  // alone, so columns count characters: for the bytes C3 A9 the first adds one and the second adds
  // nothing.
  void advance() {
    char c = s_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col_;
    }
  }
  [[noreturn]] void error(std::string msg, Position p) { fail(ErrorKind::Syntax, std::move(msg), p); }

  void skip_space() {
    for (;;) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (i_ < s_.size() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        // Kept so that an unterminated comment is reported where it opens, not at the end of the
        // text.
        Position p{line_, col_};
        advance();
        advance();
        int depth = 1;
        while (depth > 0) {
          if (i_ >= s_.size()) error("Unterminated comment", p);
          if (peek() == '/' && peek(1) == '*') {
            advance();
            advance();
            ++depth;
          } else if (peek() == '*' && peek(1) == '/') {
            advance();
            advance();
            --depth;
          } else {
            advance();
          }
        }
      } else {
        return;
      }
    }
  }

  // Expects at least one character left, which run() checks first. Words, numbers and quotes are
  // tried before the symbol table.
  void lex_one(Token& t) {
    char c = peek();
    if (std::isdigit(static_cast<unsigned char>(c))) return lex_number(t);
    if (is_ident_start(c)) {
      std::size_t b = i_;
      while (is_ident_char(peek())) advance();
      // The whole word is read before the keyword search, so "index" is one identifier and not
      // "in" followed by "dex".
      std::string_view word = s_.substr(b, i_ - b);
      for (auto& [k, kind] : kKeywords)
        if (k == word) {
          t.kind = kind;
          return;
        }
      t.kind = T::Ident;
      t.text = std::string(word);
      return;
    }
    if (c == '"') return lex_string(t);
    if (c == '`') return lex_backtick(t);
    if (c == '\'') return lex_char(t);
    // Must come before the symbol table, where "!" alone would match. The check on the fourth
    // character keeps "!inner" as Bang followed by an identifier.
    if (c == '!' && s_.substr(i_ + 1).starts_with("in") && !is_ident_char(peek(3))) {
      advance();
      advance();
      advance();
      t.kind = T::NotIn;
      return;
    }
    for (auto& [sym, kind] : kSymbols) {
      if (s_.substr(i_).starts_with(sym)) {
        for (std::size_t k = 0; k < sym.size(); ++k) advance();
        t.kind = kind;
        return;
      }
    }
    // A copy of the offset, so decoding can find the end of the character without consuming it.
    // The message then shows a multi-byte character whole, or the single raw byte when decoding
    // fails.
    std::size_t p = i_;
    auto cp = text::decode_utf8(s_, p);
    std::string shown = cp ? std::string(s_.substr(i_, p - i_)) : std::string(1, c);
    error("Unknown operator: '" + shown + "'", t.pos);
  }

  // A sign is not part of a number: "-5" gives Minus and then Int 5. Underscores are dropped while
  // the digits are collected, so "1_000" reads as 1000.
  void lex_number(Token& t) {
    std::string digits;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      char base_ch = peek(1);
      int base = base_ch == 'x' ? 16 : base_ch == 'o' ? 8 : 2;
      advance();
      advance();
      // Takes every letter and digit, not just those of the base, so "0b102" is one bad number
      // instead of "0b10" followed by "2".
      while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') {
        if (peek() != '_') digits += peek();
        advance();
      }
      std::uint64_t v = 0;
      if (digits.empty()) error("Invalid number: missing digits", t.pos);
      for (char d : digits) {
        // The 99 exceeds every base, so a letter beyond 'f' fails the next check.
        int dv = std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                 : std::isxdigit(static_cast<unsigned char>(d)) ? (std::tolower(d) - 'a' + 10)
                                                                 : 99;
        if (dv >= base) error("Invalid number: '" + digits + "'", t.pos);
        // Tests before multiplying, because unsigned arithmetic would wrap silently. After sixteen
        // F digits in base 16, one more digit fails here.
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(dv)) / static_cast<unsigned>(base))
          error("Integer literal out of range", t.pos);
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(dv);
      }
      // Hexadecimal, octal and binary literals spell the bits of the 64-bit integer.
      t.kind = T::Int;
      t.ival = v;
      // Marks the token as written in another base; a decimal Int leaves text empty.
      t.text = "radix";
      return;
    }
    bool is_float = false;
    auto take_digits = [&] {
      while (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '_') {
        if (peek() != '_') digits += peek();
        advance();
      }
    };
    take_digits();
    // The dot belongs to the number only when a digit follows, so "1..5" stays Int, DotDot, Int
    // and "1.len" stays Int, Dot, Ident.
    if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
      is_float = true;
      digits += '.';
      advance();
      take_digits();
    }
    // An exponent needs a digit, optionally after a sign. In "1e" the letter is left over and the
    // check below rejects it.
    if ((peek() == 'e' || peek() == 'E') &&
        (std::isdigit(static_cast<unsigned char>(peek(1))) ||
         ((peek(1) == '+' || peek(1) == '-') && std::isdigit(static_cast<unsigned char>(peek(2)))))) {
      is_float = true;
      digits += 'e';
      advance();
      if (peek() == '+' || peek() == '-') {
        digits += peek();
        advance();
      }
      take_digits();
    }
    if (is_ident_char(peek())) error("Invalid number: unexpected '" + std::string(1, peek()) + "'", t.pos);
    if (is_float) {
      t.kind = T::Float;
      t.fval = std::strtod(digits.c_str(), nullptr);
      return;
    }
    std::uint64_t v = 0;
    for (char d : digits) {
      // Same test as for the other bases. For 18446744073709551615 the last step compares
      // 1844674407370955161 with an equal limit and passes; a final 6 lowers the limit by one and
      // fails.
      if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d - '0')) / 10)
        error("Integer literal out of range: " + digits, t.pos);
      v = v * 10 + static_cast<unsigned>(d - '0');
    }
    t.kind = T::Int;
    t.ival = v;
  }

  // Called with i_ on the backslash; returns one code point and leaves i_ after the escape. Errors
  // carry the start of the enclosing literal.
  char32_t lex_escape(Position start) {
    advance();  // backslash
    char c = peek();
    if (i_ >= s_.size()) error("Unterminated string literal", start);
    advance();
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case '0': return '\0';
      case '\\': return '\\';
      case '"': return '"';
      case '\'': return '\'';
      case 'x':
      case 'u':
      case 'U': {
        // The digit count is fixed, so "\x414" is 'A' followed by a plain "4". Eight hex digits
        // just fill the 32 bits of v, so it cannot overflow.
        int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        char32_t v = 0;
        for (int k = 0; k < n; ++k) {
          char h = peek();
          if (!std::isxdigit(static_cast<unsigned char>(h))) error("Invalid escape sequence in string", start);
          advance();
          v = v * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : std::tolower(h) - 'a' + 10);
        }
        // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid
        // UTF-8 form.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) error("Invalid Unicode escape in string", start);
        return v;
      }
      default: error(std::string("Invalid escape sequence: \\") + c, start);
    }
  }

  // Ordinary bytes are copied unchanged, so UTF-8 text passes through undecoded. Only escapes go
  // through code points: "\xFF" means U+00FF, not a raw FF byte.
  void lex_string(Token& t) {
    advance();
    std::string out;
    for (;;) {
      if (i_ >= s_.size() || peek() == '\n') error("Unterminated string literal", t.pos);
      char c = peek();
      if (c == '"') {
        advance();
        break;
      }
      if (c == '\\') {
        if (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n')) {
          // A backslash at a line end continues the string on the next line.
          advance();
          while (peek() == '\r' || peek() == '\n') advance();
          while (peek() == ' ' || peek() == '\t') advance();
          continue;
        }
        text::append_utf8(out, lex_escape(t.pos));
        continue;
      }
      out += c;
      advance();
    }
    t.kind = T::Str;
    t.text = std::move(out);
  }

  void lex_char(Token& t) {
    advance();
    char32_t v;
    if (peek() == '\\') {
      v = lex_escape(t.pos);
    } else {
      std::size_t p = i_;
      auto cp = text::decode_utf8(s_, p);
      // The quote test rejects the empty literal ''. Longer ones such as 'ab' fail at the closing
      // quote check below.
      if (!cp || peek() == '\'' || peek() == '\n') error("Invalid character literal", t.pos);
      while (i_ < p) advance();
      v = *cp;
    }
    if (peek() != '\'') error("Invalid character literal", t.pos);
    advance();
    t.kind = T::Char;
    t.cval = v;
  }

  // `text ${expr} text`: the expression parts are kept as source text and parsed by the parser.
  void lex_backtick(Token& t) {
    advance();
    std::string lit;
    Position lit_pos{line_, col_};
    for (;;) {
      if (i_ >= s_.size()) error("Unterminated string literal", t.pos);
      char c = peek();
      if (c == '`') {
        // A doubled backtick stands for one literal backtick. Backslashes have no special meaning
        // here, and line breaks are kept.
        if (peek(1) == '`') {
          lit += '`';
          advance();
          advance();
          continue;
        }
        advance();
        break;
      }
      if (c == '$' && peek(1) == '{') {
        // Pushed even when empty, so parts alternate and both begin and end with text: `${x}`
        // gives "", x, "".
        t.parts.push_back({false, std::move(lit), lit_pos});
        lit.clear();
        advance();
        advance();
        // Lexing the kept source later with this start yields positions in the whole script.
        Position ep{line_, col_};
        std::size_t b = i_;
        // Braces are counted so that a map or block inside the expression does not end it: in
        // "${#{a: 1}}" the depth goes 1, 2, 1, 0.
        int depth = 1;
        while (depth > 0) {
          if (i_ >= s_.size()) error("Unterminated string interpolation", ep);
          char d = peek();
          if (d == '{') ++depth;
          else if (d == '}') --depth;
          else if (d == '"' || d == '\'') {
            // Quoted text is skipped whole, so a brace inside it does not count. A backslash takes
            // the next character with it, so an escaped quote does not close the text.
            char q = d;
            advance();
            while (i_ < s_.size() && peek() != q) {
              if (peek() == '\\') advance();
              if (i_ < s_.size()) advance();
            }
          }
          // A quote left open runs to the end of the text; the check above reports it.
          if (depth > 0 && i_ < s_.size()) advance();
        }
        // At depth zero the loop stops on the closing brace without consuming it, so the slice
        // leaves it out.
        t.parts.push_back({true, std::string(s_.substr(b, i_ - b)), ep});
        advance();  // closing brace
        lit_pos = {line_, col_};
        continue;
      }
      lit += c;
      advance();
    }
    t.parts.push_back({false, std::move(lit), lit_pos});
    t.kind = T::IStr;
  }

  // Only a view: the source must outlive the lexer. Tokens hold their own copies of text.
  std::string_view s_;
  std::size_t i_ = 0;
  int line_;
  int col_;
};

}  // namespace

std::vector<Token> lex(std::string_view text, Position start) { return Lexer(text, start).run(); }

// Views returned here point at string literals and stay valid. "!in" needs its own line because it
// is lexed outside the tables.
std::string_view token_text(T k) {
  for (auto& [w, kind] : kKeywords)
    if (kind == k) return w;
  for (auto& [w, kind] : kSymbols)
    if (kind == k) return w;
  if (k == T::NotIn) return "!in";
  return "";
}

}  // namespace corvantis::rhai::detail
