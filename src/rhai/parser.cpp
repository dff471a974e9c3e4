// Recursive-descent parser (Pratt for binary operators) of the Rhai language; the tokens
// come from lexer.cpp.

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "rhai/lexer.hpp"

namespace corvantis::rhai::detail {

namespace {

// Names a token for error messages. Identifiers and fixed tokens appear in quotes and numbers by
// their value, while strings and characters appear only as their kind, so a long text in the
// script does not end up inside the message.
std::string describe(const Token& t) {
  switch (t.kind) {
    case T::End: return "end of script";
    case T::Int: return std::to_string(t.ival);
    case T::Float: return format_float(t.fval);
    case T::Str:
    case T::IStr: return "string";
    case T::Char: return "character";
    case T::Ident: return "'" + t.text + "'";
    default: return "'" + std::string(token_text(t.kind)) + "'";
  }
}

struct BinInfo {
  int prec;
  bool right;
  NodeKind kind;
  Op op;
};

// Gives no value for a token that is not a binary operator, which is what ends the loop in
// parse_expr(). Ranges sit below `+`, so `0..n + 1` is `0..(n + 1)`. `||`, `|` and `^` share the
// lowest level, 30, and parse_switch() relies on that number when it asks for 31.
std::optional<BinInfo> binary_info(T k) {
  switch (k) {
    case T::OrOr: return BinInfo{30, false, NodeKind::Or, Op::None};
    case T::Pipe: return BinInfo{30, false, NodeKind::Binary, Op::BitOr};
    case T::Caret: return BinInfo{30, false, NodeKind::Binary, Op::BitXor};
    case T::AndAnd: return BinInfo{60, false, NodeKind::And, Op::None};
    case T::Amp: return BinInfo{60, false, NodeKind::Binary, Op::BitAnd};
    case T::EqEq: return BinInfo{90, false, NodeKind::Binary, Op::Eq};
    case T::Ne: return BinInfo{90, false, NodeKind::Binary, Op::Ne};
    case T::In: return BinInfo{110, false, NodeKind::Binary, Op::In};
    case T::NotIn: return BinInfo{110, false, NodeKind::Binary, Op::NotIn};
    case T::Lt: return BinInfo{130, false, NodeKind::Binary, Op::Lt};
    case T::Le: return BinInfo{130, false, NodeKind::Binary, Op::Le};
    case T::Gt: return BinInfo{130, false, NodeKind::Binary, Op::Gt};
    case T::Ge: return BinInfo{130, false, NodeKind::Binary, Op::Ge};
    case T::Coalesce: return BinInfo{135, false, NodeKind::Coalesce, Op::None};
    case T::DotDot: return BinInfo{140, false, NodeKind::Binary, Op::Range};
    case T::DotDotEq: return BinInfo{140, false, NodeKind::Binary, Op::RangeIncl};
    case T::Plus: return BinInfo{150, false, NodeKind::Binary, Op::Add};
    case T::Minus: return BinInfo{150, false, NodeKind::Binary, Op::Sub};
    case T::Star: return BinInfo{180, false, NodeKind::Binary, Op::Mul};
    case T::Slash: return BinInfo{180, false, NodeKind::Binary, Op::Div};
    case T::Percent: return BinInfo{180, false, NodeKind::Binary, Op::Mod};
    case T::Pow: return BinInfo{190, true, NodeKind::Binary, Op::Pow};
    case T::Shl: return BinInfo{210, false, NodeKind::Binary, Op::Shl};
    case T::Shr: return BinInfo{210, false, NodeKind::Binary, Op::Shr};
    default: return std::nullopt;
  }
}

// Plain `=` maps to Op::None, which still counts as a value: only an empty optional means that the
// token is no assignment. Callers must therefore test the optional, not the Op inside it.
std::optional<Op> assign_op(T k) {
  switch (k) {
    case T::Assign: return Op::None;
    case T::PlusEq: return Op::Add;
    case T::MinusEq: return Op::Sub;
    case T::StarEq: return Op::Mul;
    case T::SlashEq: return Op::Div;
    case T::PercentEq: return Op::Mod;
    case T::PowEq: return Op::Pow;
    case T::ShlEq: return Op::Shl;
    case T::ShrEq: return Op::Shr;
    case T::AmpEq: return Op::BitAnd;
    case T::PipeEq: return Op::BitOr;
    case T::CaretEq: return Op::BitXor;
    default: return std::nullopt;
  }
}

NodePtr make(NodeKind k, Position p) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  n->pos = p;
  return n;
}

// Gathers the names a closure body uses, so that parse_closure() can list what to capture. There
// is no scope tracking: a variable that the body declares and then uses is listed as well. `out`
// is a set, so repeated uses count once.
void collect_vars(const Node* n, std::set<std::string>& out) {
  if (!n) return;
  if (n->kind == NodeKind::Var) out.insert(n->name);
  // A nested closure keeps its body in `fn`, not in `kids`, and its `names` were already worked
  // out with its own parameters removed. Passing them on lets the enclosing closure capture what
  // the inner one needs.
  if (n->kind == NodeKind::Closure) {
    for (auto& c : n->names) out.insert(c);
    return;
  }
  // The called name may be a variable that holds a function, so it counts as a use too. Method
  // names are not added; only the receiver and the arguments of a method call are walked.
  if (n->kind == NodeKind::Call) out.insert(n->name);
  for (auto& k : n->kids) collect_vars(k.get(), out);
  for (auto& c : n->cases) {
    collect_vars(c.condition.get(), out);
    collect_vars(c.body.get(), out);
  }
}

class Parser {
 public:
  Parser(std::vector<Token> toks, const Limits& limits, ScriptLib& lib)
      : toks_(std::move(toks)), limits_(limits), lib_(lib) {}

  NodePtr parse_program() {
    auto block = make(NodeKind::Block, peek().pos);
    parse_statements(block->kids, T::End, true);
    return block;
  }

 private:
  // Looking past the end yields the last token again. The token list must not be empty, or `size()
  // - 1` would wrap around.
  const Token& peek(std::size_t k = 0) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  // Never moves beyond the last token, so a parse that has run out of input keeps seeing the same
  // token until some rule rejects it. The reference stays valid after the step, because only the
  // index changes.
  const Token& next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool accept(T k) {
    if (peek().kind != k) return false;
    next();
    return true;
  }
  [[noreturn]] void error(std::string msg, Position p) { fail(ErrorKind::Syntax, std::move(msg), p); }
  [[noreturn]] void unexpected(const std::string& what) {
    const Token& t = peek();
    if (t.kind == T::End) error("Script is incomplete: " + what, t.pos);
    error("Unexpected " + describe(t) + ": " + what, t.pos);
  }
  void expect(T k, const char* context) {
    if (!accept(k)) unexpected(std::string("expecting '") + std::string(token_text(k)) + "' " + context);
  }
  std::string expect_ident(const char* context) {
    if (peek().kind != T::Ident) unexpected(std::string("expecting a name ") + context);
    return next().text;
  }

  // Counts one level of nesting for as long as it lives, which bounds the parser's own recursion.
  // Statements, blocks, expressions and prefix operators each take a level: the statement `1`
  // reaches depth 2 (statement, expression) and `((1))` reaches 4. A configured limit of 0 turns
  // that limit off, but kMaxTotalDepth still applies.
  struct DepthGuard {
    Parser& p;
    DepthGuard(Parser& parser, Position pos) : p(parser) {
      unsigned limit = p.in_fn_ ? p.limits_.max_function_expr_depth : p.limits_.max_expr_depth;
      ++p.depth_;
      ++p.total_depth_;
      if (limit > 0 && p.depth_ > limit) p.error("Expression exceeds maximum complexity", pos);
      // Closures start their own count; the total keeps nested closures from recursing
      // without bound.
      if (p.total_depth_ > kMaxTotalDepth) p.error("Expression exceeds maximum complexity", pos);
    }
    ~DepthGuard() {
      --p.depth_;
      --p.total_depth_;
    }
  };

  // Tells whether `return`, `throw` or `break` stands without a value. The comma is included
  // because these may be switch arms, as in `1 => break, 2 => ...`.
  bool at_statement_end() const {
    T k = peek().kind;
    return k == T::Semi || k == T::RBrace || k == T::End || k == T::Comma;
  }

  // Statements that need no `;` after them. `do` is not among them, since it ends in a condition
  // rather than a block, so `do { } while x` needs a `;` before a further statement.
  static bool block_like(const Node& n) {
    switch (n.kind) {
      case NodeKind::If:
      case NodeKind::Switch:
      case NodeKind::While:
      case NodeKind::Loop:
      case NodeKind::For:
      case NodeKind::Block:
      case NodeKind::Try:
      case NodeKind::Nop: return true;
      default: return false;
    }
  }

  // Reads statements up to `end` and appends them to `out`. A closing brace is consumed here,
  // whereas T::End is left in place. `top` is passed on to parse_statement() and permits function
  // definitions.
  void parse_statements(std::vector<NodePtr>& out, T end, bool top) {
    while (peek().kind != end) {
      if (peek().kind == T::End) unexpected("expecting '}' to end the block");
      if (accept(T::Semi)) continue;
      bool was_fn = peek().kind == T::Fn || peek().kind == T::Private;
      auto s = parse_statement(top);
      bool needs_semi = !(was_fn || block_like(*s));
      // A function definition has already been stored in the library by parse_fn_def(), and its
      // Nop placeholder is dropped here so that it does not become a statement of the block.
      if (s->kind != NodeKind::Nop || !was_fn) out.push_back(std::move(s));
      if (accept(T::Semi)) continue;
      // The last statement before `end` may omit its `;`, so this test has to come before the one
      // that demands it.
      if (peek().kind == end) break;
      if (needs_semi) unexpected("expecting ';' to terminate this statement");
    }
    if (end != T::End) next();
  }

  NodePtr parse_block() {
    Position p = peek().pos;
    DepthGuard g(*this, p);
    expect(T::LBrace, "to start a block");
    auto b = make(NodeKind::Block, p);
    parse_statements(b->kids, T::RBrace, false);
    return b;
  }

  NodePtr parse_statement(bool top) {
    const Token& t = peek();
    Position p = t.pos;
    DepthGuard g(*this, p);
    switch (t.kind) {
      case T::Let:
      case T::Const: {
        bool is_const = next().kind == T::Const;
        auto n = make(NodeKind::Let, p);
        // The meaning of `flag` depends on the node kind: constant on Let, `until` on Do, and the
        // `?.` or `?[` form on Prop, MethodCall and Index.
        n->flag = is_const;
        n->name = expect_ident("for the variable");
        if (accept(T::Assign)) {
          n->kids.push_back(parse_expr(0));
        } else if (is_const) {
          unexpected("expecting '=' to give the constant its value");
        }
        return n;
      }
      case T::Fn:
      case T::Private: {
        // `top` is true only for statements read directly by parse_program(), so a definition
        // inside a block, a closure or an interpolated string is refused.
        if (!top || in_fn_) error("Functions can only be defined at the global level", p);
        parse_fn_def();
        return make(NodeKind::Nop, p);
      }
      case T::Import:
        error("Module not found: modules cannot be imported by scripts", p);
      case T::Export:
        error("Exporting variables is not supported", p);
      case T::Return:
      case T::Throw: {
        bool ret = next().kind == T::Return;
        auto n = make(ret ? NodeKind::Return : NodeKind::Throw, p);
        if (!at_statement_end()) n->kids.push_back(parse_expr(0));
        return n;
      }
      case T::Break: {
        next();
        if (loops_ == 0) error("'break' is not inside a loop", p);
        auto n = make(NodeKind::Break, p);
        if (!at_statement_end()) n->kids.push_back(parse_expr(0));
        return n;
      }
      case T::Continue: {
        next();
        if (loops_ == 0) error("'continue' is not inside a loop", p);
        return make(NodeKind::Continue, p);
      }
      case T::Try: return parse_try();
      default: break;
    }
    auto e = parse_expr(0);
    // Assignment is handled here and not in binary_info(), so it is a statement and cannot appear
    // inside an expression such as `f(a = 1)`. The node takes the operator's position, and its two
    // kids are the target and the value.
    if (auto op = assign_op(peek().kind)) {
      Position ap = peek().pos;
      next();
      if (!assignable(*e)) error("Cannot assign to this expression", ap);
      auto n = make(NodeKind::Assign, ap);
      n->op = *op;
      n->kids.push_back(std::move(e));
      n->kids.push_back(parse_expr(0));
      // The right side was read by parse_expr(), which stops at `=`. In `a = b = c` the second `=`
      // is therefore the next token here and gets a message of its own.
      if (assign_op(peek().kind)) error("Assignments cannot be chained: possibly a typo of '=='", peek().pos);
      return n;
    }
    return e;
  }

  // Follows the receivers, kids[0], down to a variable or `this`. `a.b[0]` passes; `f().x` fails
  // because it is rooted in a call, and `a?.b.c` fails because one link is optional.
  static bool assignable(const Node& n) {
    switch (n.kind) {
      case NodeKind::Var:
      case NodeKind::This: return true;
      case NodeKind::Index:
      case NodeKind::Prop: return !n.flag && assignable(*n.kids[0]);
      default: return false;
    }
  }

  void parse_fn_def() {
    bool is_private = accept(T::Private);
    Position p = peek().pos;
    expect(T::Fn, "to define a function");
    auto def = std::make_unique<FnDef>();
    def->pos = p;
    def->is_private = is_private;
    def->name = expect_ident("for the function");
    expect(T::LParen, "to start the parameters list");
    // Testing for `)` at the top of the loop accepts both an empty list and a trailing comma.
    // parse_args(), array literals and map literals use the same pattern.
    while (!accept(T::RParen)) {
      std::string param = expect_ident("for a parameter");
      for (auto& q : def->params)
        if (q == param) error("Duplicated parameter '" + param + "' of function '" + def->name + "'", p);
      def->params.push_back(std::move(param));
      if (!accept(T::Comma)) {
        expect(T::RParen, "to close the parameters list");
        break;
      }
    }
    // Functions are told apart by name and number of parameters, so `f(a)` and `f(a, b)` can
    // coexist. The check runs before the body is parsed, and the function is registered only after
    // it.
    if (lib_.find(def->name, def->params.size()))
      error("Function '" + def->name + "' with " + std::to_string(def->params.size()) + " parameters is already defined", p);
    // The body starts with fresh counts: nesting is measured against the function limit, and with
    // `loops_` at 0 a `break` cannot refer to a loop outside the function. All three values must
    // be restored afterwards, or the rest of the script would be judged by the function's state.
    bool saved_fn = in_fn_;
    unsigned saved_depth = depth_, saved_loops = loops_;
    in_fn_ = true;
    depth_ = 0;
    loops_ = 0;
    def->body = parse_block();
    in_fn_ = saved_fn;
    depth_ = saved_depth;
    loops_ = saved_loops;
    // Moving the owning pointer into `fns` leaves the FnDef at the same address, so `raw` remains
    // usable for the name index for as long as `fns` keeps the definition.
    const FnDef* raw = def.get();
    lib_.fns.push_back(std::move(def));
    lib_.by_name[raw->name].push_back(raw);
  }

  // kids[0] is the guarded block and kids[1] the handler. `name` stays empty when the script names
  // no error variable.
  NodePtr parse_try() {
    Position p = next().pos;
    auto n = make(NodeKind::Try, p);
    n->kids.push_back(parse_block());
    expect(T::Catch, "after the 'try' block");
    if (accept(T::LParen)) {
      n->name = expect_ident("for the error variable");
      expect(T::RParen, "after the error variable");
    }
    n->kids.push_back(parse_block());
    return n;
  }

  // Precedence climbing: takes one operand, then keeps absorbing operators whose precedence is at
  // least `min_prec`. In `1 + 2 * 3 - 4` the right side of `+` is read with minimum 151, so it
  // takes `2 * 3` and stops at `-` (150); the loop then builds `(1 + 2 * 3) - 4`.
  NodePtr parse_expr(int min_prec) {
    DepthGuard g(*this, peek().pos);
    auto lhs = parse_unary();
    for (;;) {
      auto info = binary_info(peek().kind);
      if (!info || info->prec < min_prec) break;
      Position p = next().pos;
      // Adding 1 keeps an equal operator out of the right side, so `8 - 3 - 2` is `(8 - 3) - 2`.
      // Without it, `2 ** 3 ** 2` becomes `2 ** (3 ** 2)`.
      auto rhs = parse_expr(info->right ? info->prec : info->prec + 1);
      auto n = make(info->kind, p);
      n->op = info->op;
      n->kids.push_back(std::move(lhs));
      n->kids.push_back(std::move(rhs));
      lhs = std::move(n);
    }
    return lhs;
  }

  // A prefix operator takes only the next unary operand, so it binds tighter than any binary
  // operator: `-x ** 2` is `(-x) ** 2`. Postfix parts bind tighter still, so `-x.len()` negates
  // the length.
  NodePtr parse_unary() {
    const Token& t = peek();
    Position p = t.pos;
    if (t.kind == T::Minus || t.kind == T::Plus || t.kind == T::Bang) {
      DepthGuard g(*this, p);
      T k = next().kind;
      if (k == T::Minus && (peek().kind == T::Int || peek().kind == T::Float)) {
        // A negative literal: also the only way to write the smallest integer.
        const Token& num = peek();
        auto lit = make(NodeKind::Lit, p);
        if (num.kind == T::Float) {
          lit->lit = -num.fval;
        } else if (num.text == "radix") {
          // The literal's bits are a signed integer; negating its smallest value overflows.
          // The negation is done on the unsigned bits, where it cannot.
          if (num.ival == 0x8000000000000000ULL) error("Integer literal out of range", p);
          // For example, a literal with all 64 bits set reads as -1, and 0 minus those bits gives
          // 1.
          lit->lit = static_cast<std::int64_t>(0 - num.ival);
        } else if (num.ival <= 0x8000000000000000ULL) {
          // Up to 2^63 is allowed, one more than a positive literal may have: 0 - 2^63 keeps the
          // same bits, which read as the smallest signed value.
          lit->lit = static_cast<std::int64_t>(0 - num.ival);
        } else {
          error("Integer literal out of range: -" + std::to_string(num.ival), p);
        }
        next();
        // The sign is already part of the literal when the postfix parts are read, so `-5.abs()`
        // calls the method on -5, unlike `-x.abs()`.
        return parse_postfix(std::move(lit));
      }
      auto n = make(NodeKind::Unary, p);
      n->op = k == T::Minus ? Op::Neg : k == T::Plus ? Op::Plus : Op::Not;
      n->kids.push_back(parse_unary());
      return n;
    }
    return parse_postfix(parse_primary());
  }

  std::vector<NodePtr> parse_args(const char* closing_context) {
    std::vector<NodePtr> args;
    while (!accept(T::RParen)) {
      args.push_back(parse_expr(0));
      if (!accept(T::Comma)) {
        expect(T::RParen, closing_context);
        break;
      }
    }
    return args;
  }

  // Wraps `e` once for each `.name`, call or index that follows, from left to right: `a.b[0]`
  // becomes an Index whose kids[0] is the Prop. For a method call, kids[0] is the receiver and the
  // arguments follow it.
  NodePtr parse_postfix(NodePtr e) {
    for (;;) {
      const Token& t = peek();
      Position p = t.pos;
      if (t.kind == T::Dot || t.kind == T::QDot) {
        bool optional = next().kind == T::QDot;
        if (peek().kind != T::Ident) unexpected("expecting a property or method name");
        p = peek().pos;  // errors point at the name
        std::string name = next().text;
        if (peek().kind == T::LParen) {
          next();
          auto n = make(NodeKind::MethodCall, p);
          n->flag = optional;
          n->name = std::move(name);
          n->kids.push_back(std::move(e));
          for (auto& a : parse_args("to close the arguments list")) n->kids.push_back(std::move(a));
          e = std::move(n);
        } else {
          auto n = make(NodeKind::Prop, p);
          n->flag = optional;
          n->name = std::move(name);
          n->kids.push_back(std::move(e));
          e = std::move(n);
        }
      } else if (t.kind == T::LBracket || t.kind == T::QBracket) {
        bool optional = next().kind == T::QBracket;
        auto n = make(NodeKind::Index, p);
        n->flag = optional;
        n->kids.push_back(std::move(e));
        n->kids.push_back(parse_expr(0));
        expect(T::RBracket, "to close the index");
        e = std::move(n);
      } else {
        return e;
      }
    }
  }

  NodePtr lit(Position p, Value v) {
    auto n = make(NodeKind::Lit, p);
    n->lit = std::move(v);
    return n;
  }

  NodePtr parse_primary() {
    const Token& t = peek();
    Position p = t.pos;
    switch (t.kind) {
      case T::Int: {
        // Decimal literals must fit a signed integer. Those marked "radix" give the bits
        // themselves, so one with its top bit set becomes negative in the cast below.
        if (t.text != "radix" && t.ival > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          error("Integer literal out of range: " + std::to_string(t.ival), p);
        auto v = static_cast<std::int64_t>(t.ival);
        next();
        return lit(p, v);
      }
      case T::Float: {
        double f = t.fval;
        next();
        return lit(p, f);
      }
      case T::Str: {
        std::string s = t.text;
        next();
        return lit(p, Value(std::move(s)));
      }
      case T::Char: {
        char32_t c = t.cval;
        next();
        return lit(p, Value::character(c));
      }
      case T::True: next(); return lit(p, true);
      case T::False: next(); return lit(p, false);
      case T::IStr: return parse_interpolated();
      case T::This: {
        next();
        return make(NodeKind::This, p);
      }
      case T::LParen: {
        next();
        if (accept(T::RParen)) return lit(p, Value());
        auto e = parse_expr(0);
        expect(T::RParen, "to close the parenthesis");
        // No node records the parentheses, so `(5)` is still a literal to constant_of() and `(a)`
        // is still a variable to assignable().
        return e;
      }
      case T::LBracket: {
        next();
        auto n = make(NodeKind::ArrayLit, p);
        while (!accept(T::RBracket)) {
          n->kids.push_back(parse_expr(0));
          if (!accept(T::Comma)) {
            expect(T::RBracket, "to close the array literal");
            break;
          }
        }
        return n;
      }
      case T::MapStart: {
        next();
        auto n = make(NodeKind::MapLit, p);
        while (!accept(T::RBrace)) {
          std::string key;
          if (peek().kind == T::Ident || peek().kind == T::Str) {
            key = next().text;
          } else {
            unexpected("expecting a property name in the object map literal");
          }
          // names[i] is the key of the value in kids[i], so both lists must grow together.
          for (auto& k : n->names)
            if (k == key) error("Duplicated property '" + key + "' in the object map literal", p);
          expect(T::Colon, "after the property name");
          n->names.push_back(std::move(key));
          n->kids.push_back(parse_expr(0));
          if (!accept(T::Comma)) {
            expect(T::RBrace, "to close the object map literal");
            break;
          }
        }
        return n;
      }
      case T::Ident: {
        std::string name = next().text;
        if (peek().kind == T::DoubleColon) error("Modules are not available: '" + name + "::'", peek().pos);
        if (accept(T::LParen)) {
          auto n = make(NodeKind::Call, p);
          n->name = std::move(name);
          n->kids = parse_args("to close the arguments list");
          return n;
        }
        auto n = make(NodeKind::Var, p);
        n->name = std::move(name);
        return n;
      }
      case T::If: return parse_if();
      case T::Switch: return parse_switch();
      case T::While: {
        next();
        auto n = make(NodeKind::While, p);
        n->kids.push_back(parse_expr(0));
        // Raised only after the condition has been read, so a `break` within the condition itself
        // does not count as being inside this loop.
        ++loops_;
        n->kids.push_back(parse_block());
        --loops_;
        return n;
      }
      case T::Loop: {
        next();
        auto n = make(NodeKind::Loop, p);
        ++loops_;
        n->kids.push_back(parse_block());
        --loops_;
        return n;
      }
      case T::Do: {
        next();
        auto n = make(NodeKind::Do, p);
        ++loops_;
        n->kids.push_back(parse_block());
        --loops_;
        if (accept(T::Until)) n->flag = true;
        else expect(T::While, "or 'until' after the 'do' block");
        n->kids.push_back(parse_expr(0));
        return n;
      }
      case T::For: return parse_for();
      case T::LBrace: return parse_block();
      // Where an operand is expected, `|` can only open a closure; the binary operator is taken by
      // parse_expr() once it has an operand. `||` arrives as a single token and means an empty
      // parameter list.
      case T::Pipe:
      case T::OrOr: return parse_closure();
      case T::Fn: error("Functions can only be defined at the global level", p);
      default: break;
    }
    unexpected("expecting an expression");
  }

  // Builds one kid for each piece of the string: a literal for non-empty text, a Block for each
  // `${...}`. Code pieces are lexed from part.pos, so that errors in them point into the script.
  NodePtr parse_interpolated() {
    const Token& t = next();
    auto n = make(NodeKind::InterpString, t.pos);
    for (const auto& part : t.parts) {
      if (!part.is_expr) {
        if (!part.text.empty()) n->kids.push_back(lit(part.pos, Value(part.text)));
        continue;
      }
      auto sub_toks = lex(part.text, part.pos);
      // The nested code is parsed by this same parser, so depth and loop counts carry on through
      // it. `t` and its `parts` remain valid during the swap, because swapping vectors exchanges
      // their buffers without moving the elements. The tokens and the index must be restored
      // together.
      std::swap(sub_toks, toks_);
      std::size_t saved = i_;
      i_ = 0;
      auto block = make(NodeKind::Block, part.pos);
      parse_statements(block->kids, T::End, false);
      std::swap(sub_toks, toks_);
      i_ = saved;
      n->kids.push_back(std::move(block));
    }
    return n;
  }

  // kids holds the condition, the block and, if present, the else part. `else if` is stored as a
  // nested If in that third place.
  NodePtr parse_if() {
    Position p = next().pos;
    auto n = make(NodeKind::If, p);
    n->kids.push_back(parse_expr(0));
    n->kids.push_back(parse_block());
    if (accept(T::Else)) {
      if (peek().kind == T::If) n->kids.push_back(parse_if());
      else n->kids.push_back(parse_block());
    }
    return n;
  }

  // Only a literal passes; nothing is evaluated. Negative numbers work because parse_unary() folds
  // the sign into the literal, but `1 + 1` is refused.
  Value constant_of(const Node& e) {
    if (e.kind == NodeKind::Lit) return e.lit;
    error("Expecting a constant value for the switch case", e.pos);
  }

  NodePtr parse_switch() {
    Position p = next().pos;
    auto n = make(NodeKind::Switch, p);
    n->kids.push_back(parse_expr(0));
    expect(T::LBrace, "to start the switch cases");
    bool seen_default = false;
    while (!accept(T::RBrace)) {
      SwitchCase c;
      Position cp = peek().pos;
      if (peek().kind == T::Ident && peek().text == "_") {
        next();
        if (seen_default) error("Duplicated default case in switch", cp);
        c.is_default = seen_default = true;
      } else {
        if (seen_default) error("The default case must be the last case of the switch", cp);
        for (;;) {
          auto e = parse_expr(31);  // stop before `|`, which separates alternatives
          if (e->kind == NodeKind::Binary && (e->op == Op::Range || e->op == Op::RangeIncl)) {
            // `1..=5` arrives as a Binary node with the two bounds as kids. Both must be integer
            // literals, so `-5..5` works and a range over variables or floats does not.
            Value a = constant_of(*e->kids[0]), b = constant_of(*e->kids[1]);
            if (!a.is(Kind::Int) || !b.is(Kind::Int)) error("Switch ranges must be integer ranges", e->pos);
            c.is_range = true;
            c.range = Range{a.as_int(), b.as_int(), e->op == Op::RangeIncl, 1};
          } else {
            c.values.push_back(constant_of(*e));
          }
          if (!accept(T::Pipe)) break;
          if (c.is_range) error("A range case cannot have alternatives", cp);
        }
      }
      if (accept(T::If)) {
        if (c.is_default) error("The default case cannot have a condition", cp);
        c.condition = parse_expr(0);
      }
      expect(T::FatArrow, "after the switch case");
      c.body = parse_statement_expr();
      n->cases.push_back(std::move(c));
      // `c` has been moved from, so the body is looked up in the stored case. An arm that is a
      // block may go without the comma after it, and the last arm may as well.
      bool was_block = n->cases.back().body->kind == NodeKind::Block;
      if (!accept(T::Comma) && peek().kind != T::RBrace && !was_block)
        unexpected("expecting ',' between switch cases");
    }
    return n;
  }

  // A switch arm: an expression, or a statement such as `break` or `return`.
  NodePtr parse_statement_expr() {
    // An assignment is not accepted directly: in `1 => x = 5` the expression ends at `=` and the
    // switch then asks for a comma. Written as `{ x = 5 }`, it goes through parse_block().
    switch (peek().kind) {
      case T::Break:
      case T::Continue:
      case T::Return:
      case T::Throw: return parse_statement(false);
      default: return parse_expr(0);
    }
  }

  // names[0] is the loop variable and names[1], present only in the `(x, i)` form, the counter.
  // The expression to walk is read before `loops_` rises, so it is not part of the loop.
  NodePtr parse_for() {
    Position p = next().pos;
    auto n = make(NodeKind::For, p);
    if (accept(T::LParen)) {
      n->names.push_back(expect_ident("for the loop variable"));
      expect(T::Comma, "between the loop variable and the counter");
      n->names.push_back(expect_ident("for the loop counter"));
      expect(T::RParen, "after the loop variables");
    } else {
      n->names.push_back(expect_ident("for the loop variable"));
    }
    expect(T::In, "after the loop variable");
    n->kids.push_back(parse_expr(0));
    ++loops_;
    n->kids.push_back(parse_block());
    --loops_;
    return n;
  }

  NodePtr parse_closure() {
    Position p = peek().pos;
    auto def = std::make_unique<FnDef>();
    def->pos = p;
    def->is_closure = true;
    def->name = "anon$" + std::to_string(lib_.fns.size());
    if (next().kind == T::Pipe) {
      while (!accept(T::Pipe)) {
        def->params.push_back(expect_ident("for a closure parameter"));
        if (!accept(T::Comma)) {
          expect(T::Pipe, "to close the closure parameters");
          break;
        }
      }
    }
    // Same reset as in parse_fn_def(): a `break` in the closure cannot leave a loop around it.
    // `total_depth_` is deliberately left alone, since resetting it would remove the bound on
    // nested closures.
    bool saved_fn = in_fn_;
    unsigned saved_depth = depth_, saved_loops = loops_;
    in_fn_ = true;
    depth_ = 0;
    loops_ = 0;
    // The body is one statement, so `|x| total += x` works as the language allows.
    def->body = parse_statement(false);
    in_fn_ = saved_fn;
    depth_ = saved_depth;
    loops_ = saved_loops;
    auto n = make(NodeKind::Closure, p);
    std::set<std::string> vars;
    // The captures can only be computed once the body is complete. For `|x| total += x * rate` the
    // set is rate, total and x; removing the parameter leaves rate and total, in sorted order.
    collect_vars(def->body.get(), vars);
    for (auto& param : def->params) vars.erase(param);
    n->names.assign(vars.begin(), vars.end());
    n->fn = def.get();
    // The library owns the definition, and the node holds only a raw pointer to it, so the library
    // must live at least as long as the tree. Unlike a named function, a closure is not entered in
    // `by_name`.
    lib_.fns.push_back(std::move(def));
    return n;
  }

  std::vector<Token> toks_;
  std::size_t i_ = 0;
  // Both references must outlive the parser; definitions are written straight into `lib_` while
  // parsing goes on.
  const Limits& limits_;
  ScriptLib& lib_;
  // Counts levels across function and closure bodies, where `depth_` starts again from 0.
  static constexpr unsigned kMaxTotalDepth = 512;
  bool in_fn_ = false;
  unsigned depth_ = 0;
  unsigned total_depth_ = 0;
  unsigned loops_ = 0;
};

}  // namespace

// Turns script text into a Program holding the statement tree and the library of its functions.
// The library is created first because the parser fills it by reference, and the Program keeps
// both together since closure nodes point into the library. `limits` is used only during the
// parse.
std::shared_ptr<const Program> parse(std::string_view text, const Limits& limits) {
  auto prog = std::make_shared<Program>();
  prog->lib = std::make_shared<ScriptLib>();
  auto toks = lex(text, Position{1, 1});
  Parser parser(std::move(toks), limits, *prog->lib);
  prog->body = parser.parse_program();
  return prog;
}

}  // namespace corvantis::rhai::detail
