// The operator ladder of expressions, from OR down to subscripts, and the
// predicate forms that follow a left operand.
//
// Every binary level is a loop and every postfix chain is a loop, so a
// chain of any length costs no stack; the only recursion runs through
// brackets and prefix operands, each of which holds a nesting level.
// Every such level passes through this ladder, so it is kept to few and
// small frames: OR, AND, NOT, the JSON operators and the choice of
// predicate share parse_expr, and the levels from "||" down share one
// loop (parse_binary_levels).

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// The levels of the operators from "||" down, loosest first.
constexpr int kConcatLevel = 1;
constexpr int kBitOrLevel = 2;
constexpr int kBitXorLevel = 3;
constexpr int kBitAndLevel = 4;
constexpr int kShiftLevel = 5;
constexpr int kAddSubLevel = 6;
constexpr int kMulDivLevel = 7;
static_assert(kMulDivLevel == Parser::kBinaryLevelCount);

// The level of the current token's operator and the operator itself; 0 for none.
int binary_level(TokenKind kind, BinaryOperator& op) {
  using B = BinaryOperator;
  switch (kind) {
    case T::tkPipePipe: op = B::opStringConcat; return kConcatLevel;
    case T::tkBitOr: op = B::opBitOr; return kBitOrLevel;
    case T::tkBitXor: op = B::opBitXor; return kBitXorLevel;
    case T::tkBitAnd: op = B::opBitAnd; return kBitAndLevel;
    case T::tkShiftLeft: op = B::opShiftLeft; return kShiftLevel;
    case T::tkShiftRight: op = B::opShiftRight; return kShiftLevel;
    case T::tkPlus: op = B::opAdd; return kAddSubLevel;
    case T::tkMinus: op = B::opSub; return kAddSubLevel;
    case T::tkStar: op = B::opMul; return kMulDivLevel;
    case T::tkSlash: op = B::opDiv; return kMulDivLevel;
    case T::tkPercent: op = B::opMod; return kMulDivLevel;
    default: return 0;
  }
}

bool is_comparison(TokenKind kind) {
  switch (kind) {
    case T::tkEq:
    case T::tkNeq:
    case T::tkLt:
    case T::tkLe:
    case T::tkGt:
    case T::tkGe:
      return true;
    default:
      return false;
  }
}

// The tokens that can follow the left operand of a predicate or comparison.
bool starts_predicate(TokenKind kind) {
  switch (kind) {
    case T::tkNot:
    case T::tkIs:
    case T::tkLike:
    case T::tkILike:
    case T::tkGlob:
    case T::tkSimilar:
    case T::tkIn:
    case T::tkBetween:
      return true;
    default:
      return is_comparison(kind);
  }
}

// The tokens that a NOT between two operands can belong to.
bool continues_negated_predicate(TokenKind kind) {
  switch (kind) {
    case T::tkBetween:
    case T::tkLike:
    case T::tkILike:
    case T::tkGlob:
    case T::tkSimilar:
    case T::tkIn:
      return true;
    default:
      return false;
  }
}

const char* json_function(TokenKind kind) {
  switch (kind) {
    case T::tkArrow:
      return "JSONB_EXTRACT";
    case T::tkArrowText:
      return "JSONB_EXTRACT_TEXT";
    case T::tkPathArrow:
      return "JSONB_EXTRACT_PATH";
    case T::tkPathArrowText:
      return "JSONB_EXTRACT_PATH_TEXT";
    default:
      return nullptr;
  }
}

// The node building of parse_expr, out of line (see parser.h).

// The JSON operator in hand over `left`: the call to its function, which
// end_json_operator completes once the right operand is read.
[[gnu::noinline]] SqlNode* begin_json_operator(Parser& p, SqlNode* left) {
  SqlNode* call = p.arena().node(NodeKind::nkFunctionCall);
  call->children() = {p.arena().ident(json_function(p.current().kind), p.current_span()), left};
  return call;
}

[[gnu::noinline]] SqlNode* end_json_operator(SqlNode* call, SqlNode* right) {
  NodeList& children = call->children();
  call->span = span_through(children[1]->span, right->span);
  children.push_back(right);
  return call;
}

// `count` prefix NOTs over `operand`. NOT EXISTS (...) that nothing
// follows keeps its negated form.
[[gnu::noinline]] SqlNode* apply_nots(NodeArena& arena, SqlNode* operand, std::int64_t count, bool before_exists) {
  if (before_exists && operand->kind == NodeKind::nkExists && !operand->negated) {
    operand->negated = true;
    --count;
  }
  for (; count > 0; --count) operand = arena.unary(UnaryOperator::opNot, operand);
  return operand;
}

// ANY, SOME or ALL in hand after `left` and the comparison `op`: the node
// with its operand and operator, the subquery still to come.
[[gnu::noinline]] SqlNode* begin_quantified(Parser& p, SqlNode* left, BinaryOperator op) {
  SqlNode* node = p.node_at_current(NodeKind::nkQuantified);
  node->quantifier_all = p.check(T::tkAll);
  node->children() = {left, p.arena().ident(binary_operator_name(op), p.current_span())};
  return node;
}

// IN ( in hand after `left`: an nkInSubquery for a subquery, else the
// IN operator over a list still to fill.
[[gnu::noinline]] SqlNode* begin_in(NodeArena& arena, SqlNode* left, bool negated, bool subquery) {
  if (!subquery) {
    return arena.binary(negated ? BinaryOperator::opNotIn : BinaryOperator::opIn, left,
                        arena.node(NodeKind::nkExprList));
  }
  SqlNode* node = arena.node(NodeKind::nkInSubquery);
  node->negated = negated;
  node->children() = {left};
  return node;
}

}  // namespace

BinaryOperator Parser::comparison_op(TokenKind kind) {
  switch (kind) {
    case T::tkNeq:
      return BinaryOperator::opNeq;
    case T::tkLt:
      return BinaryOperator::opLt;
    case T::tkLe:
      return BinaryOperator::opLe;
    case T::tkGt:
      return BinaryOperator::opGt;
    case T::tkGe:
      return BinaryOperator::opGe;
    default:
      return BinaryOperator::opEq;
  }
}

Parsed<SqlNode*> Parser::parse_expr() {
  SqlNode* disjunction = nullptr;
  SqlNode* conjunction = nullptr;
  for (;;) {
    SqlNode* operand = nullptr;
    {
      // The NOTs are counted, not recursed into; each still holds its level
      // until the operand is built, so a run of them meets the nesting limit.
      NestingRun nots(*this);
      bool before_exists = false;
      while (check(T::tkNot)) {
        QP_TRY(nots.enter());
        QP_TRY(skip());
        before_exists = check(T::tkExists);
      }
      QP_TRY_SET(operand, parse_concat());
      while (json_function(current().kind)) {
        SqlNode* call = begin_json_operator(*this, operand);
        QP_TRY(skip());
        SqlNode* right = nullptr;
        QP_TRY_SET(right, parse_concat());
        operand = end_json_operator(call, right);
      }
      if (starts_predicate(current().kind)) {
        QP_TRY_SET(operand, parse_predicate(operand));
      }
      if (nots.size() > 0) operand = apply_nots(arena(), operand, nots.size(), before_exists);
    }
    conjunction = conjunction ? arena().binary(BinaryOperator::opAnd, conjunction, operand) : operand;
    if (check(T::tkAnd)) {
      QP_TRY(skip());
      continue;
    }
    disjunction = disjunction ? arena().binary(BinaryOperator::opOr, disjunction, conjunction) : conjunction;
    if (!check(T::tkOr)) return disjunction;
    QP_TRY(skip());
    conjunction = nullptr;
  }
}

Parsed<SqlNode*> Parser::parse_predicate(SqlNode* left) {
  if (check(T::tkNot)) {
    // A NOT here belongs to the predicate after it, or to the caller.
    if (!continues_negated_predicate(peek_next())) return left;
    QP_TRY(skip());
    switch (current().kind) {
      case T::tkBetween:
        return parse_between(left, BinaryOperator::opNotBetween);
      case T::tkLike:
        QP_TRY(skip());
        return parse_pattern(left, BinaryOperator::opNotLike, true);
      case T::tkILike:
        QP_TRY(skip());
        return parse_pattern(left, BinaryOperator::opNotILike, true);
      case T::tkGlob:
        QP_TRY(skip());
        return parse_pattern(left, BinaryOperator::opNotGlob, false);
      case T::tkSimilar:
        QP_TRY(skip());
        QP_TRY(skip(T::tkTo));
        return parse_pattern(left, BinaryOperator::opNotSimilarTo, false);
      default:
        return parse_in_expr(left, true);
    }
  }
  if (check(T::tkIs)) return parse_is(left);
  if (is_comparison(current().kind)) {
    const BinaryOperator op = comparison_op(current().kind);
    QP_TRY(skip());
    if (check(T::tkAny) || check(T::tkSome) || check(T::tkAll)) return parse_quantified(left, op);
    SqlNode* right = nullptr;
    QP_TRY_SET(right, parse_concat());
    return arena().binary(op, left, right);
  }
  switch (current().kind) {
    case T::tkLike:
      QP_TRY(skip());
      return parse_pattern(left, BinaryOperator::opLike, true);
    case T::tkILike:
      QP_TRY(skip());
      return parse_pattern(left, BinaryOperator::opILike, true);
    case T::tkGlob:
      QP_TRY(skip());
      return parse_pattern(left, BinaryOperator::opGlob, false);
    case T::tkSimilar:
      QP_TRY(skip());
      QP_TRY(skip(T::tkTo));
      return parse_pattern(left, BinaryOperator::opSimilarTo, false);
    case T::tkIn:
      return parse_in_expr(left, false);
    case T::tkBetween:
      return parse_between(left, BinaryOperator::opBetween);
    default:
      return left;
  }
}

Parsed<SqlNode*> Parser::parse_between(SqlNode* left, BinaryOperator op) {
  QP_TRY(skip());  // BETWEEN
  SqlNode* bounds = arena().node(NodeKind::nkExprList);
  SqlNode* low = nullptr;
  QP_TRY_SET(low, parse_concat());
  QP_TRY(skip(T::tkAnd));
  SqlNode* high = nullptr;
  QP_TRY_SET(high, parse_concat());
  bounds->children() = {low, high};
  return arena().binary(op, left, bounds);
}

Parsed<SqlNode*> Parser::parse_is(SqlNode* left) {
  QP_TRY(skip());  // IS
  bool negated = false;
  if (check(T::tkNot)) {
    QP_TRY(skip());
    negated = true;
  }
  if (check(T::tkNull)) {
    QP_TRY(skip());
    return arena().unary(negated ? UnaryOperator::opIsNotNull : UnaryOperator::opIsNull, left);
  }
  if (check(T::tkTrue) || check(T::tkFalse) || check_contextual("unknown")) {
    SqlNode* node = node_at_current(NodeKind::nkTruthPredicate);
    node->negated = negated;
    node->children() = {left, ident_of_current()};
    QP_TRY(skip());
    return node;
  }
  if (check(T::tkDistinct)) {
    SqlNode* node = node_at_current(NodeKind::nkIsDistinctFrom);
    node->negated = negated;
    QP_TRY(skip());
    QP_TRY(skip(T::tkFrom));
    SqlNode* right = nullptr;
    QP_TRY_SET(right, parse_concat());
    node->children() = {left, right};
    return node;
  }
  return error(std::string("expected ") + token_kind_name(T::tkNull));
}

Parsed<SqlNode*> Parser::parse_pattern(SqlNode* left, BinaryOperator op, bool escape_allowed) {
  SqlNode* pattern = nullptr;
  QP_TRY_SET(pattern, parse_concat());
  if (escape_allowed && check(T::tkEscape)) {
    QP_TRY(skip());
    SqlNode* escape = nullptr;
    QP_TRY_SET(escape, parse_concat());
    SqlNode* list = arena().node(NodeKind::nkExprList);
    list->children() = {pattern, escape};
    return arena().binary(op, left, list);
  }
  return arena().binary(op, left, pattern);
}

Parsed<SqlNode*> Parser::parse_in_expr(SqlNode* left, bool negated) {
  NestingRun level(*this);
  QP_TRY(level.enter());
  QP_TRY(skip(T::tkIn));
  QP_TRY(skip(T::tkLParen));
  const bool subquery = check(T::tkSelect) || check(T::tkValues) || check(T::tkWith);
  if (!subquery && check(T::tkRParen)) return error("IN list must contain at least one expression");
  SqlNode* node = begin_in(arena(), left, negated, subquery);
  if (subquery) {
    SqlNode* query = nullptr;
    QP_TRY_SET(query, check(T::tkWith) ? parse_with_query_stmt() : parse_select_stmt());
    node->children().push_back(query);
  } else {
    NodeList& items = node->binary().right->children();
    for (;;) {
      SqlNode* item = nullptr;
      QP_TRY_SET(item, parse_expr());
      items.push_back(item);
      if (!check(T::tkComma)) break;
      QP_TRY(skip());
    }
  }
  QP_TRY(skip(T::tkRParen));
  return node;
}

Parsed<SqlNode*> Parser::parse_quantified(SqlNode* left, BinaryOperator op) {
  SqlNode* node = begin_quantified(*this, left, op);
  QP_TRY(skip());
  SqlNode* query = nullptr;
  QP_TRY_SET(query, parse_subquery_in_parens());
  node->children().push_back(query);
  return node;
}

Parsed<SqlNode*> Parser::parse_subquery_in_parens() {
  NestingRun level(*this);
  QP_TRY(level.enter());
  QP_TRY(skip(T::tkLParen));
  if (!check(T::tkSelect) && !check(T::tkValues) && !check(T::tkWith)) {
    return error("expected SELECT, VALUES, or WITH subquery");
  }
  SqlNode* query = nullptr;
  QP_TRY_SET(query, check(T::tkWith) ? parse_with_query_stmt() : parse_select_stmt());
  QP_TRY(skip(T::tkRParen));
  return query;
}

// The seven levels from "||" down to "*" share one loop: operands and
// pending operators sit on two small stacks, so the depth of the C++
// stack no longer grows with the number of levels passed through. The
// pending operators always have strictly rising levels, so a handful of
// slots is enough.
Parsed<SqlNode*> Parser::parse_binary_levels(int lowest) {
  struct Pending {
    BinaryOperator op;
    std::uint8_t level;
  };
  std::array<SqlNode*, kBinaryLevelCount + 1> operands{};
  std::array<Pending, kBinaryLevelCount> pending{};
  std::size_t operand_count = 0;
  std::size_t pending_count = 0;
  auto reduce = [&] {
    const Pending top = pending[--pending_count];
    SqlNode* right = operands[--operand_count];
    SqlNode* left = operands[operand_count - 1];
    operands[operand_count - 1] = arena().binary(top.op, left, right);
  };

  for (;;) {
    // A primary and its subscripts.
    SqlNode* operand = nullptr;
    QP_TRY_SET(operand, parse_primary());
    if (check(T::tkLBracket)) QP_TRY_SET(operand, parse_subscripts(operand));
    operands[operand_count++] = operand;

    BinaryOperator op{};
    const int level = binary_level(current().kind, op);
    if (level < lowest) break;
    // Everything pending at this level or tighter is complete: left association.
    while (pending_count > 0 && pending[pending_count - 1].level >= level) reduce();
    QP_TRY(skip());
    pending[pending_count++] = Pending{op, static_cast<std::uint8_t>(level)};
  }
  while (pending_count > 0) reduce();
  return operands[0];
}

Parsed<SqlNode*> Parser::parse_concat() { return parse_binary_levels(kConcatLevel); }
Parsed<SqlNode*> Parser::parse_bit_or() { return parse_binary_levels(kBitOrLevel); }
Parsed<SqlNode*> Parser::parse_bit_xor() { return parse_binary_levels(kBitXorLevel); }
Parsed<SqlNode*> Parser::parse_bit_and() { return parse_binary_levels(kBitAndLevel); }
Parsed<SqlNode*> Parser::parse_shift() { return parse_binary_levels(kShiftLevel); }
Parsed<SqlNode*> Parser::parse_add_sub() { return parse_binary_levels(kAddSubLevel); }
Parsed<SqlNode*> Parser::parse_mul_div() { return parse_binary_levels(kMulDivLevel); }

Parsed<SqlNode*> Parser::parse_subscripts(SqlNode* base) {
  while (check(T::tkLBracket)) {
    // The index is a whole expression, so each bracket holds a level for
    // its extent: a[a[a[...]]] must end at the limit, not in the stack.
    NestingRun level(*this);
    QP_TRY(level.enter());
    const Span bracket = current_span();
    QP_TRY(skip());
    SqlNode* low = nullptr;
    if (!check(T::tkColon)) {
      QP_TRY_SET(low, parse_expr());
      if (!check(T::tkColon)) {
        QP_TRY(skip(T::tkRBracket));
        SqlNode* call = arena().node(NodeKind::nkFunctionCall, base->span);
        call->children() = {arena().ident("ARRAY_SUBSCRIPT", base->span), base, low};
        base = call;
        continue;
      }
    } else {
      low = arena().null_lit(bracket);
    }
    QP_TRY(skip());  // the colon
    SqlNode* high = nullptr;
    if (check(T::tkRBracket)) {
      high = arena().null_lit(bracket);
    } else {
      QP_TRY_SET(high, parse_expr());
    }
    QP_TRY(skip(T::tkRBracket));
    base = nested_call("ARRAY_SLICE", base, {low, high});
  }
  return base;
}

SqlNode* Parser::nested_call(std::string name, SqlNode* base, const NodeList& arguments) {
  SqlNode* call = arena().node(NodeKind::nkFunctionCall, base->span);
  NodeList& children = call->children();
  children.reserve(arguments.size() + 2);
  children.push_back(arena().ident(std::move(name), base->span));
  children.push_back(base);
  children.insert(children.end(), arguments.begin(), arguments.end());
  return call;
}

}  // namespace quivel_parser
