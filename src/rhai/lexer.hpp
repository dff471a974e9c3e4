// The lexer of the Rhai language: script text to tokens, with the position of each. Internal
// to the rhai module; the parser is its only user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rhai/detail.hpp"

namespace corvantis::rhai::detail {

enum class T : std::uint8_t {
  End, Int, Float, Str, Char, IStr, Ident,
  Let, Const, If, Else, Switch, Do, While, Until, Loop, For, In, Break, Continue, Return, Throw, Try, Catch,
  Fn, Private, Import, Export, True, False, This,
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, MapStart, Comma, Semi, Colon, DoubleColon, Dot, QDot,
  QBracket, DotDot, DotDotEq, FatArrow,
  Plus, Minus, Star, Slash, Percent, Pow, Shl, Shr, Amp, Pipe, Caret, AndAnd, OrOr, Bang, NotIn,
  EqEq, Ne, Lt, Le, Gt, Ge, Coalesce,
  Assign, PlusEq, MinusEq, StarEq, SlashEq, PercentEq, PowEq, ShlEq, ShrEq, AmpEq, PipeEq, CaretEq,
};

struct IPart {
  bool is_expr = false;
  std::string text;
  Position pos;
};

struct Token {
  T kind = T::End;
  Position pos;
  std::string text;  // identifier name or string contents
  std::uint64_t ival = 0;
  double fval = 0;
  char32_t cval = 0;
  std::vector<IPart> parts;
};

// The tokens of a script (or of an interpolated part of one, starting at `start`), ending
// with T::End; throws EvalError (Syntax) at the first malformed token.
std::vector<Token> lex(std::string_view text, Position start);

// The spelling of a keyword or symbol token; empty for the others.
std::string_view token_text(T kind);

}  // namespace corvantis::rhai::detail
